#!/usr/bin/env python3
"""Stand-in of the local AI server for tests (Python 3 standard library, FFmpeg and espeak-ng).

It answers the requests the application's local AI client sends, in the forms the client
expects, and checks what it receives: the signature on every path but the six open ones, the
keys of every body, the GPU-workflow header of the POST convention. Work happens for real: the
separation writes vocal.wav and bgm.wav with FFmpeg, transcription cuts one WAV per line, dubbed
lines are spoken by espeak-ng, and translation.json is kept in the project folder in the
server's segment form.

Run by hand:  python3 tests/standins/local_ai_server.py --port 11223 --dir /tmp/ai-server

A test may replace any reply while the server runs: POST /_standin/canned with
{"method": "GET", "path": "/api/meta/clone-models", "status": 200, "body": "<reply text>"}
(unsigned; {"clear": true} removes every canned reply). The signature is still checked and the
request recorded.
"""

import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin_common as sc  # noqa: E402
from standin_common import BadRequest, NUMBER, Reply, envelope, require  # noqa: E402

# The server segment keys in their order, with the value a segment carries when nothing set it.
SEGMENT_DEFAULTS = [
    ("subtitle_slices", None), ("id", ""), ("start", 0), ("end", 0), ("text", ""),
    ("speaker", ""), ("translation", ""), ("ori_audio_path", ""), ("clone_audio_path", ""),
    ("clone_audio_adjust_path", ""), ("seg_video_path", ""), ("seg_adjust_video_path", ""),
    ("is_bgm", False), ("bgm_path", ""), ("bgm_adjust_path", ""), ("translation_style", ""),
    ("duration_fit", None), ("duration_policy", None), ("candidate_audio_path", ""),
    ("enable_fine_dubbing", False),
]
# How a request segment of the clone calls must look: the ten item fields, every other key empty.
REQUEST_SEGMENT_TYPES = {
    "id": str, "start": NUMBER, "end": NUMBER, "text": str, "speaker": str, "translation": str,
    "ori_audio_path": str, "clone_audio_path": str, "is_bgm": bool, "bgm_path": str,
}
REQUEST_SEGMENT_EMPTY = {
    "subtitle_slices": None, "duration_fit": None, "duration_policy": None,
    "clone_audio_adjust_path": "", "seg_video_path": "", "seg_adjust_video_path": "",
    "bgm_adjust_path": "", "translation_style": "", "candidate_audio_path": "",
    "enable_fine_dubbing": False,
}
CLONE_MODELS = ("qk-v01", "qk-v02", "qk-v03")
ESPEAK_VOICES = {"en": "en", "zh": "cmn", "ja": "ja", "ko": "ko", "fr": "fr", "de": "de", "es": "es"}

# The default script: two spoken lines over the audio, with their English translations.
DEFAULT_LINES = [
    ("seg_001", "SPEAKER_00", "大家好，欢迎收看。", "Hello everyone, welcome."),
    ("seg_002", "SPEAKER_01", "今天我们聊聊天气。", "Today we talk about the weather."),
]


def full_segment(values):
    seg = {k: copy.deepcopy(v) for k, v in SEGMENT_DEFAULTS}
    seg.update(values)
    return seg


def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], done.stderr.decode("utf-8", "replace")[-400:]))


def wav_duration(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / float(w.getframerate())


def media_duration(path):
    if path.lower().endswith(".wav"):
        try:
            return wav_duration(path)
        except (wave.Error, EOFError):
            pass
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return float(out.stdout.decode().strip() or 0)


WAV_ARGS = ["-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le"]


class LocalAIServer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.progress = {}
        self.sessions = set()
        self.cpu_pending = None
        self.config = {"speaker_recognition": [], "translation_llm": [], "voice_clone": []}
        if args.config:
            with open(args.config, "r", encoding="utf-8") as f:
                seeded = json.load(f)
            for kind in self.config:
                self.config[kind] = list(seeded.get(kind) or [])

    # ---- helpers ----

    def set_progress(self, steps, progress, status, message):
        with self.lock:
            for step in steps:
                self.progress[step] = {"progress": progress, "status": status, "message": message}

    def work(self, steps, label):
        """Marks the step running, honours --slow, then leaves it for the caller to complete."""
        self.set_progress(steps, 0, "processing", label + "开始")
        if self.args.slow > 0:
            ticks = 5
            for i in range(1, ticks + 1):
                time.sleep(self.args.slow / ticks)
                self.set_progress(steps, min(99, i * 100 // (ticks + 1)), "processing", label + "中")

    def failure(self, path):
        """The configured failure for this path, or None."""
        mode = self.args.fail
        if not mode:
            return None
        if self.args.fail_path and path not in self.args.fail_path:
            return None
        if not self.take_failure():
            return None
        if mode == "http500":
            return Reply(500, "internal server error: stand-in failure")
        if mode == "code500":
            return envelope(None, code=500, message="模型加载失败")
        if mode == "reset":
            return Reply(0, b"", drop=True)
        raise RuntimeError("unknown --fail mode " + mode)

    def gpu_post(self, request):
        if request["headers"].get("X-Local-GPU-Workflow") is None:
            raise BadRequest("missing header X-Local-GPU-Workflow")
        if (request["headers"].get("Content-Type") or "").split(";")[0].strip() != "application/json":
            raise BadRequest("Content-Type must be application/json")
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("body must be a JSON object")
        return body

    @staticmethod
    def project_dir(body):
        project = require(body, "project_path", str)
        if not project or not os.path.isdir(project):
            raise BadRequest("project_path is not a folder: %r" % project)
        return project

    @staticmethod
    def resolve(project, path):
        return path if os.path.isabs(path) else os.path.join(project, path)

    @staticmethod
    def read_translation(project):
        path = os.path.join(project, "translation.json")
        if not os.path.exists(path):
            return None
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)

    @staticmethod
    def write_translation(project, segments):
        path = os.path.join(project, "translation.json")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(segments, f, ensure_ascii=False, indent=2)
        os.replace(tmp, path)

    def speak(self, text, lang, dst, fitted_dst, fitted_duration):
        """Speaks a dubbed line into a 44.1 kHz stereo WAV, and a copy padded or cut to the line's
        slot; returns both durations."""
        voice = ESPEAK_VOICES.get((lang or "").split("-")[0].lower(), "en")
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "raw.wav")
            try:
                run(["espeak-ng", "-v", voice, "-s", "190", "-w", raw, text or "."])
            except RuntimeError:
                run(["espeak-ng", "-v", "en", "-s", "190", "-w", raw, text or "."])
            run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", raw] + WAV_ARGS + [dst] +
                ["-af", "apad", "-t", "%.3f" % fitted_duration] + WAV_ARGS + [fitted_dst])
        return wav_duration(dst), wav_duration(fitted_dst)

    # ---- open and service paths ----

    def ready(self, request):
        ready = not self.args.not_ready
        return Reply(200, {"code": 200, "message": "ready" if ready else "loading", "ready": ready})

    def health(self, request):
        return Reply(200, {"status": "ok"})

    def docs(self, request):
        return Reply(200, {"openapi": "3.0.0", "info": {"title": "local AI server stand-in"}})

    def version(self, request):
        return envelope({"version": "9.9.9-standin", "build": "42", "desc": "stand-in of the local AI server"})

    def stop(self, request):
        reply = envelope(None, message="服务正在停止")
        reply.close_after = True
        return reply

    def release(self, request):
        if request["query"].get("force") != "true":
            raise BadRequest("force=true required")
        return Reply(200, {"code": 200, "message": "released", "released": True})

    def get_progress(self, request):
        step = request["query"].get("step_type")
        if step is None:
            raise BadRequest("missing query step_type")
        if self.args.progress_delay > 0:
            time.sleep(self.args.progress_delay)
        scripted = self.scripted_progress(step)
        if scripted is not None:
            return scripted
        with self.lock:
            state = self.progress.get(step)
        if state is None:
            return Reply(200, {"code": 200, "progress": 0, "status": "idle", "message": "", "data": None})
        return Reply(200, {"code": 200, "progress": state["progress"], "status": state["status"],
                           "message": state["message"], "data": dict(state)})

    # ---- processing ----

    def separate(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        video = require(body, "video_path", str)
        backend = require(body, "separation_backend", str)
        if not backend:
            raise BadRequest("separation_backend is empty")
        fail = self.failure(request["path"])
        if fail:
            return fail
        if not os.path.isfile(video):
            return envelope(None, code=404, message="视频文件不存在: " + video)
        self.work(["separation"], "人声分离")
        self.hold("separate")
        vocal = os.path.join(project, "vocal.wav")
        bgm = os.path.join(project, "bgm.wav")
        base = ["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", video, "-vn"]
        run(base + WAV_ARGS + [vocal])
        run(base + ["-af", "volume=0.2"] + WAV_ARGS + [bgm])
        self.set_progress(["separation"], 100, "completed", "人声分离完成")
        return envelope({"vocal_path": vocal, "bgm_path": bgm, "separation_backend": backend})

    def transcribe(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        audio = require(body, "audio_path", str)
        require(body, "src_lang", str)
        if not require(body, "asr_provider", str):
            raise BadRequest("asr_provider is empty")
        if "speaker_num" in body:
            if require(body, "speaker_num", int) <= 0:
                raise BadRequest("speaker_num must be positive when sent")
        if body.get("use_ocr"):
            require(body, "video_path", str)
            self.check_areas(body)
            if "ocr_config" in body and not require(body, "ocr_config", dict):
                raise BadRequest("ocr_config sent empty")
        fail = self.failure(request["path"])
        if fail:
            return fail
        audio = self.resolve(project, audio)
        if not os.path.isfile(audio):
            return envelope(None, code=404, message="音频文件不存在: " + audio)
        self.work(["transcription"], "语音识别")
        self.hold("transcribe")
        duration = media_duration(audio)
        os.makedirs(os.path.join(project, "segments"), exist_ok=True)
        segments = []
        n = len(DEFAULT_LINES)
        for i, (sid, speaker, text, _) in enumerate(DEFAULT_LINES):
            start = round(duration * i / n + 0.05, 3)
            end = round(duration * (i + 1) / n - 0.05, 3)
            ori = os.path.join(project, "segments", "ori_%s.wav" % sid)
            run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-ss", "%.3f" % start, "-t", "%.3f" % (end - start),
                 "-i", audio] + WAV_ARGS + [ori])
            segments.append(full_segment({
                "id": sid, "start": start, "end": end, "text": text, "speaker": speaker,
                "speaker_name": speaker, "ori_audio_path": ori, "ori_audio_duration": round(wav_duration(ori), 3),
            }))
        segments = self.extend_transcript(project, audio, duration, segments)
        self.write_transcript(project, segments)
        self.write_translation(project, segments)
        self.set_progress(["transcription"], 100, "completed", "语音识别完成")
        return envelope(segments)

    def translate(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        src = require(body, "src_lang", str)
        tgt = require(body, "tgt_lang", str)
        if not require(body, "provider", str).strip():
            raise BadRequest("provider is empty")
        require(body, "translation_source", str)
        overrides = {}
        if "overrides" in body:
            items = require(body, "overrides", list)
            if not items:
                raise BadRequest("overrides sent empty")
            for o in items:
                overrides[require(o, "id", str)] = require(o, "text", str)
        fail = self.failure(request["path"])
        if fail:
            return fail
        segments = self.read_translation(project)
        if segments is None:
            return envelope(None, code=400, message="请先完成语音识别")
        self.hold("translate")
        self.work(["translation"], "翻译")
        known = {line[2]: line[3] for line in DEFAULT_LINES}
        for seg in segments:
            if seg.get("is_bgm"):
                continue
            if seg["id"] in overrides:
                seg["text"] = overrides[seg["id"]]
            if tgt == "en" and seg["text"] in known:
                seg["translation"] = known[seg["text"]]
            else:
                seg["translation"] = "[%s→%s] %s" % (src, tgt, seg["text"])
        self.write_translation(project, segments)
        self.set_progress(["translation"], 100, "completed", "翻译完成")
        return envelope(segments)

    @staticmethod
    def check_areas(body):
        areas = require(body, "areas", list)
        if not areas:
            raise BadRequest("areas is empty")
        for a in areas:
            for k in ("y_min", "y_max", "x_min", "x_max"):
                require(a, k, int)
        return areas

    def subtitle_common(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        video = require(body, "video_path", str)
        require(body, "language", str)
        self.check_areas(body)
        if "config" in body and not require(body, "config", dict):
            raise BadRequest("config sent empty")
        if "remove_scope" in body and not require(body, "remove_scope", str):
            raise BadRequest("remove_scope sent empty")
        return body, project, video

    # ---- burnt-in subtitles ----

    def cpu_confirmation_gate(self, project, video):
        """With --cpu-confirm, OCR asks the user first, as the real server does before it runs on
        the CPU: the question waits until it is answered or expires. None when accepted, else the
        reply that ends the request."""
        if self.args.cpu_confirm <= 0:
            return None
        entry = {"id": "cpu-%d" % (int(time.time() * 1000) % 10 ** 9), "reason": "未检测到可用 GPU，OCR 将在 CPU 上运行，速度较慢",
                 "project_path": project, "video_path": video,
                 "expires_at": round(time.time() + self.args.cpu_confirm, 3), "answer": None}
        with self.lock:
            self.cpu_pending = entry
        self.set_progress(["subtitle_ocr"], 0, "loading_model", "等待确认在 CPU 上运行 OCR")
        deadline = time.time() + self.args.cpu_confirm
        while time.time() < deadline:
            with self.lock:
                answer = entry["answer"]
            if answer is not None:
                break
            time.sleep(0.05)
        with self.lock:
            if self.cpu_pending is entry:
                self.cpu_pending = None
            answer = entry["answer"]
        if answer is None:
            self.set_progress(["subtitle_ocr"], 0, "failed", "CPU OCR 确认已超时")
            return envelope(None, code=408, message="CPU OCR 确认已超时")
        if not answer:
            self.set_progress(["subtitle_ocr"], 0, "failed", "用户拒绝在 CPU 上运行 OCR")
            return envelope(None, code=403, message="用户拒绝在 CPU 上运行 OCR")
        return None

    def cpu_confirmation(self, request):
        with self.lock:
            entry = self.cpu_pending
            if entry is not None and time.time() >= entry["expires_at"]:
                entry = None
        if entry is None:
            return Reply(404, {"code": 404, "message": "no pending confirmation", "data": None})
        return envelope({k: entry[k] for k in ("id", "reason", "project_path", "video_path", "expires_at")})

    def cpu_confirmation_respond(self, request):
        body = self.gpu_post(request)
        rid = require(body, "request_id", str)
        accepted = require(body, "accepted", bool)
        if len(body) != 2:
            raise BadRequest("respond body has %d keys, 2 expected" % len(body))
        if self.args.cpu_respond_code:
            return envelope(None, code=self.args.cpu_respond_code, message="服务端拒绝了本次确认")
        with self.lock:
            entry = self.cpu_pending
            if entry is None or entry["id"] != rid or time.time() >= entry["expires_at"]:
                return envelope(None, code=404, message="确认请求不存在或已过期")
            entry["answer"] = accepted
        return envelope(None, message="已确认" if accepted else "已拒绝")

    OCR_LINES = [
        {"id": 7, "text": "第一行字幕", "confidence": 0.98, "start": 0.0, "end": 1.0},
        {"id": "b2", "text": "第二行字幕", "confidence": 0.91, "start": 1.0, "end": 2.0},
        {"id": None, "text": "第三行字幕", "confidence": 0.87, "start": 2.0, "end": 3.0},
    ]

    def write_ocr_files(self, project):
        json_path = os.path.join(project, "subtitle_ocr.json")
        srt_path = os.path.join(project, "subtitle_ocr.srt")
        with open(json_path, "w", encoding="utf-8") as f:
            json.dump(self.OCR_LINES, f, ensure_ascii=False)
        with open(srt_path, "w", encoding="utf-8") as f:
            for i, s in enumerate(self.OCR_LINES, 1):
                f.write("%d\n00:00:0%d,000 --> 00:00:0%d,000\n%s\n\n" % (i, int(s["start"]), int(s["end"]), s["text"]))
        return json_path, srt_path

    def subtitle_ocr(self, request):
        body, project, video = self.subtitle_common(request)
        fail = self.failure(request["path"])
        if fail:
            return fail
        refused = self.cpu_confirmation_gate(project, video)
        if refused:
            return refused
        self.work(["subtitle_ocr"], "字幕识别")
        json_path, srt_path = self.write_ocr_files(project)
        translation = [full_segment({"id": "ocr_t1", "start": 0.0, "end": 1.0, "text": "第一行字幕",
                                     "translation": "First subtitle line"})]
        self.set_progress(["subtitle_ocr"], 100, "completed", "字幕识别完成")
        return envelope({"result_path": "", "remove_mode": "", "json_path": json_path, "srt_path": srt_path,
                         "subtitles": self.OCR_LINES, "translation": translation})

    def subtitle_remove(self, request):
        """Erases the areas by drawing a filled box over each (a real video made with FFmpeg). With
        --remove-result the answer is that video (default), recognised and translated lines only
        (from translation.json), or neither."""
        body, project, video = self.subtitle_common(request)
        config = require(body, "config", dict)
        if not isinstance(config.get("mode"), str) or not config.get("mode"):
            raise BadRequest("config.mode is required")
        fail = self.failure(request["path"])
        if fail:
            return fail
        if not os.path.isfile(video):
            return envelope(None, code=404, message="视频文件不存在: " + video)
        self.work(["subtitle_remove"], "字幕擦除")
        scope = body.get("remove_scope") or "full_video"
        reply = {"result_path": "", "remove_mode": scope, "json_path": "", "srt_path": "", "subtitles": [],
                 "translation": []}
        shape = self.args.remove_result
        if shape == "video":
            result = os.path.join(project, "subtitle_removed.mp4")
            boxes = ",".join("drawbox=x=%d:y=%d:w=%d:h=%d:color=black:t=fill" %
                             (a["x_min"], a["y_min"], a["x_max"] - a["x_min"], a["y_max"] - a["y_min"])
                             for a in body["areas"])
            run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", video, "-vf", boxes, "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "copy", result])
            reply["result_path"] = result
        elif shape == "translation":
            json_path, srt_path = self.write_ocr_files(project)
            reply["json_path"], reply["srt_path"] = json_path, srt_path
            reply["subtitles"] = self.OCR_LINES
            segments = self.read_translation(project) or [
                full_segment({"id": "seg_001", "start": 0.0, "end": 1.0, "text": "第一行字幕"})]
            for seg in segments:
                if not seg.get("translation"):
                    seg["translation"] = "[erased] " + seg.get("text", "")
            reply["translation"] = segments
        self.set_progress(["subtitle_remove"], 100, "completed", "字幕擦除完成")
        return envelope(reply)

    # ---- segment edits: each answers the project's complete segment list ----

    def stored_segment(self, project, sid):
        segments = self.read_translation(project) or []
        for seg in segments:
            if seg.get("id") == sid:
                return segments, seg
        return segments, None

    def audio_volume(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        sid = require(body, "id", str)
        vocal = require(body, "vocal_volume", NUMBER)
        bgm = require(body, "bgm_volume", NUMBER)
        self.hold("audio-volume")
        segments, seg = self.stored_segment(project, sid)
        if seg is None:
            return envelope(None, code=404, message="片段不存在: " + sid)
        seg["vocal_volume"] = vocal
        seg["bgm_volume"] = bgm
        self.write_translation(project, segments)
        return envelope(segments)

    def audio_restore(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        sid = require(body, "id", str)
        self.hold("audio-restore")
        segments, seg = self.stored_segment(project, sid)
        if seg is None:
            return envelope(None, code=404, message="片段不存在: " + sid)
        seg.pop("vocal_volume", None)
        seg.pop("bgm_volume", None)
        seg["end"] = round(seg["end"] + 0.25, 3)
        self.write_translation(project, segments)
        return envelope(segments, end_shift=0.25)

    def audio_merge(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        ids = require(body, "ids", list)
        if len(ids) < 2:
            raise BadRequest("ids needs at least two segments")
        self.hold("audio-merge")
        segments = self.read_translation(project) or []
        chosen = [s for s in segments if s.get("id") in ids]
        if len(chosen) != len(ids):
            return envelope(None, code=404, message="片段不存在")
        merged = full_segment(copy.deepcopy(chosen[0]))
        merged["end"] = max(s["end"] for s in chosen)
        merged["text"] = "".join(s["text"] for s in chosen)
        merged["translation"] = " ".join(s["translation"] for s in chosen if s["translation"])
        merged["dubbing_group"] = {"members": [{"id": s["id"], "text": s["text"], "translation": s["translation"]}
                                               for s in chosen]}
        rest = [s for s in segments if s.get("id") not in ids[1:]]
        rest[rest.index(chosen[0])] = merged
        self.write_translation(project, rest)
        return envelope(rest)

    def audio_split(self, request):
        body = self.gpu_post(request)
        project = request["query"].get("project_path")
        if not project or not os.path.isdir(project):
            raise BadRequest("query project_path is not a folder")
        sid = require(body, "id", str)
        pieces = require(body, "seglist", list)
        if not pieces:
            raise BadRequest("seglist is empty")
        self.hold("audio-split")
        segments, seg = self.stored_segment(project, sid)
        if seg is None:
            return envelope(None, code=404, message="片段不存在: " + sid)
        out = []
        for i, p in enumerate(pieces, 1):
            # The first piece keeps the segment's id, as the real server does.
            out.append(full_segment({
                "id": sid if i == 1 else "%s_%d" % (sid, i), "start": require(p, "start", NUMBER),
                "end": require(p, "end", NUMBER), "text": require(p, "text", str),
                "speaker": require(p, "speaker", str), "ori_audio_path": seg.get("ori_audio_path", ""),
            }))
        index = segments.index(seg)
        segments = segments[:index] + out + segments[index + 1:]
        self.write_translation(project, segments)
        return envelope(segments)

    # ---- voice clone ----

    @staticmethod
    def check_request_segments(body):
        segments = require(body, "segments", list)
        for seg in segments:
            if not isinstance(seg, dict):
                raise BadRequest("segment is not an object")
            for key, kind in REQUEST_SEGMENT_TYPES.items():
                require(seg, key, kind)
            for key, empty in REQUEST_SEGMENT_EMPTY.items():
                if key not in seg or seg[key] != empty or type(seg[key]) is not type(empty):
                    raise BadRequest("segment key %s must be sent empty" % key)
        return segments

    @staticmethod
    def check_model(body):
        model = require(body, "model", str)
        if model not in CLONE_MODELS:
            raise BadRequest("unknown clone model %r" % model)
        return model

    def dub(self, project, seg, lang, model, review):
        """One dubbed segment in the reply form; `review` holds it back as needs_review."""
        out = full_segment({k: copy.deepcopy(v) for k, v in seg.items()})
        # Where the line sits in the original video, as the real server keeps it for exports with
        # the original voice once dubbing has retimed the line.
        out.setdefault("source_start", out["start"])
        out.setdefault("source_end", out["end"])
        if out["is_bgm"]:
            return out
        ori = self.resolve(project, out["ori_audio_path"])
        if not os.path.isfile(ori):
            raise BadRequest("ori_audio_path does not exist: " + ori)
        folder = os.path.join(project, "clone")
        os.makedirs(folder, exist_ok=True)
        clone = os.path.join(folder, "%s.wav" % out["id"])
        adjust = os.path.join(folder, "%s_adjust.wav" % out["id"])
        clone_duration, adjust_duration = self.speak(out["translation"], lang, clone, adjust,
                                                     max(0.1, out["end"] - out["start"]))
        out["clone_reference"] = {
            "audio_path": ori, "prompt_audio_path": ori, "text": out["text"], "source": "segment",
            "source_path": ori, "source_segment_id": out["id"], "text_source": "asr", "cropped": False,
            "duration": round(wav_duration(ori), 3), "needs_review": False, "review_message": "", "retry_count": 0,
        }
        if review:
            out["clone_audio_path"] = ""
            out["clone_audio_adjust_path"] = ""
            out["candidate_audio_path"] = clone
            out["duration_policy"] = {"status": "needs_review", "review_kind": "duration", "model": model,
                                      "candidate_audio_path": clone}
        else:
            out["clone_audio_path"] = clone
            out["clone_audio_duration"] = round(clone_duration, 3)
            out["clone_audio_adjust_path"] = adjust
            out["clone_audio_adjust_duration"] = round(adjust_duration, 3)
            out["duration_policy"] = {"status": "accepted", "model": model}
        return out

    def clone_reply(self, project, dubbed, steps):
        """Stores the results in translation.json and answers 200, or 409 in a review mode."""
        stored = self.read_translation(project) or []
        index = {s.get("id"): i for i, s in enumerate(stored)}
        for seg in dubbed:
            if seg["id"] in index:
                stored[index[seg["id"]]] = seg
            else:
                stored.append(seg)
        self.write_translation(project, stored)
        self.set_progress(steps, 100, "completed", "配音完成")
        if self.args.review:
            return envelope(dubbed, code=409, message="部分片段需要人工确认", status=409)
        return envelope(dubbed)

    def review_target(self, segments):
        """The id of the line a review mode holds back: the first spoken line."""
        if self.args.review != "needs":
            return None
        for seg in segments:
            if not seg["is_bgm"]:
                return seg["id"]
        return None

    def clone_common(self, body):
        project = self.project_dir(body)
        for canonical in ("audio_vocals.wav", "audio_bgm.wav"):
            if not os.path.isfile(os.path.join(project, canonical)):
                raise BadRequest("%s missing in the project folder" % canonical)
        return project

    def clone_all(self, request):
        body = self.gpu_post(request)
        project = self.clone_common(body)
        segments = self.check_request_segments(body)
        require(body, "src_lang", str)
        tgt = require(body, "tgt_lang", str)
        model = self.check_model(body)
        for key in ("enable_fine_dubbing", "enable_lipsync", "defer_subtitle_alignment", "resume_existing",
                    "reference_best_effort"):
            require(body, key, bool)
        if body["reference_best_effort"] != body["defer_subtitle_alignment"]:
            raise BadRequest("reference_best_effort must follow defer_subtitle_alignment")
        fail = self.failure(request["path"])
        if fail:
            return fail
        self.work(["clone", "dubbing"], "配音")
        held = self.review_target(segments)
        dubbed = [self.dub(project, s, tgt, model, s["id"] == held) for s in segments]
        return self.clone_reply(project, dubbed, ["clone", "dubbing"])

    def clone_one(self, request):
        body = self.gpu_post(request)
        project = self.clone_common(body)
        segments = self.check_request_segments(body)
        target = require(body, "target_id", str)
        tgt = require(body, "tgt_lang", str)
        model = self.check_model(body)
        for key in ("allow_duration_rewrite", "is_text_original_modified", "is_text_translated_modified",
                    "is_start_time_modified", "is_end_time_modified", "is_speaker_modified",
                    "enable_fine_dubbing", "enable_lipsync", "ref_tone_enabled", "ref_emotion_enabled"):
            require(body, key, bool)
        for key in ("speaker_id", "text_original", "text_translated", "ref_tone_id", "ref_emotion_id"):
            require(body, key, str)
        self.hold("clone-one")
        for key in ("start_time", "end_time"):
            require(body, key, NUMBER)
        if len(body) != 22:
            raise BadRequest("clone-one body has %d keys, 22 expected" % len(body))
        fail = self.failure(request["path"])
        if fail:
            return fail
        matches = [s for s in segments if s["id"] == target]
        if not matches:
            return envelope(None, code=404, message="目标片段不存在: " + target)
        seg = copy.deepcopy(matches[0])
        if body["is_text_original_modified"]:
            seg["text"] = body["text_original"]
        if body["is_text_translated_modified"]:
            seg["translation"] = body["text_translated"]
        if body["is_start_time_modified"]:
            seg["start"] = body["start_time"]
        if body["is_end_time_modified"]:
            seg["end"] = body["end_time"]
        if body["is_speaker_modified"]:
            seg["speaker"] = body["speaker_id"]
        self.work(["clone", "dubbing"], "配音")
        dubbed = [self.dub(project, seg, tgt, model, self.review_target([seg]) == target)]
        return self.clone_reply(project, dubbed, ["clone", "dubbing"])

    def clone_selected(self, request, pick_key):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        segments = self.check_request_segments(body)
        tgt = require(body, "tgt_lang", str)
        model = self.check_model(body)
        for key in ("enable_fine_dubbing", "ref_tone_enabled", "ref_emotion_enabled"):
            require(body, key, bool)
        for key in ("ref_tone_id", "ref_emotion_id"):
            require(body, key, str)
        if pick_key == "target_ids":
            ids = require(body, "target_ids", list)
            chosen = [s for s in segments if s["id"] in ids]
        else:
            speaker = require(body, "speaker", str)
            chosen = [s for s in segments if s["speaker"] == speaker and not s["is_bgm"]]
        fail = self.failure(request["path"])
        if fail:
            return fail
        if not chosen:
            return envelope([], code=200, message="没有需要配音的片段")
        self.work(["clone", "dubbing"], "配音")
        held = self.review_target(chosen)
        dubbed = [self.dub(project, s, tgt, model, s["id"] == held) for s in chosen]
        return self.clone_reply(project, dubbed, ["clone", "dubbing"])

    def clone_many(self, request):
        return self.clone_selected(request, "target_ids")

    def clone_by_speaker(self, request):
        return self.clone_selected(request, "speaker")

    # ---- alignment ----

    def align(self, request):
        body = self.gpu_post(request)
        project = self.project_dir(body)
        require(body, "tgt_lang", str)
        session = require(body, "session_id", str)
        if not session:
            raise BadRequest("session_id is empty")
        with self.lock:
            self.sessions.add(session)
        status = self.args.align
        segments = [] if status == "empty" else (self.read_translation(project) or [])
        if status == "empty":
            status = "completed"
        return Reply(200, {"code": 200, "message": "ok", "alignment_status": status, "data": segments})

    def align_close(self, request):
        body = self.gpu_post(request)
        session = require(body, "session_id", str)
        with self.lock:
            known = session in self.sessions
            self.sessions.discard(session)
        return Reply(200, {"code": 200, "message": "closed" if known else "no such session"})

    # ---- catalogue ----

    def supported_languages(self, request):
        model_type = request["query"].get("model_type")
        if model_type is None:
            raise BadRequest("missing query model_type")
        zh = {"code": "zh", "zh_name": "中文", "en_name": "Chinese"}
        en = {"code": "en", "zh_name": "英语", "en_name": "English"}
        ja = {"code": "ja", "zh_name": "日语", "en_name": "Japanese"}
        if model_type == "recognition":
            return envelope({"qwen_asr": [zh, en], "available": ["qwen_asr"]})
        return envelope({"voxcpm": [zh, ja], "indextts": [zh, en], "available": ["indextts", "voxcpm"]})

    def clone_models(self, request):
        if "tgt_lang" not in request["query"]:
            raise BadRequest("missing query tgt_lang")
        return envelope(["indextts", {"id": "omnivoice", "name": "OmniVoice"}, {"id": "custom-x", "name": "自定义 X"}])

    def translation_models(self, request):
        for k in ("src_lang", "tgt_lang"):
            if k not in request["query"]:
                raise BadRequest("missing query " + k)
        return envelope([{"provider": "deepseek", "model": "deepseek-chat"}, {"provider": "local", "model": "auto"}])

    def clone_languages(self, request):
        return envelope([{"code": "zh", "name": "中文"}, {"code": "en", "name": "英语"}])

    def clone_models_by_lang(self, request):
        return envelope({"zh": ["qk-v01", "qk-v02", "qk-v03"], "en": ["qk-v01", "qk-v02"]})

    def asr_models(self, request):
        return envelope([{"id": "qwen_asr", "name": "Qwen ASR", "installed": True}])

    def clone_model_status(self, request):
        name = request["query"].get("model_name")
        if not name:
            raise BadRequest("missing query model_name")
        status = {"model_name": name, "installed": name in CLONE_MODELS}
        if "tgt_lang" in request["query"]:
            status["tgt_lang"] = request["query"]["tgt_lang"]
        return envelope(status)

    def diarization_langs(self, request):
        if "src_lang" not in request["query"]:
            raise BadRequest("missing query src_lang")
        return envelope(["zh", "en", {"code": "ja"}])

    def language_desc(self, request):
        code = request["query"].get("code")
        if code is None:
            raise BadRequest("missing query code")
        return envelope({"code": code, "desc": "语言说明 " + code})

    def tone_list(self, request):
        return envelope([{"category": "中年-男声", "voices": [
            {"id": "t1", "name": "中年男叫卖试听", "path": "tone/中年-男声/中年男叫卖试听.wav"},
            {"name": "无编号音色", "path": "tone/中年-男声/无编号.wav"}]}])

    def config_demo(self, request):
        return envelope({"translation_llm": {"provider": "deepseek", "api_key": "sk-...", "model_name": "deepseek-chat"}})

    PROVIDERS = {
        "speaker-recognition": [
            {"id": "qwen_asr", "name_zh": "本地识别", "name_en": "Local ASR", "description_zh": "离线"},
            {"id": "volcano", "name_zh": "火山引擎", "name_en": "Volcano"}],
        "translation": [
            {"id": "local", "name_zh": "本地翻译", "name_en": "Local", "description_zh": "本地离线翻译模型"},
            {"id": "deepseek", "name_zh": "DeepSeek", "name_en": "DeepSeek"},
            {"id": "doubao", "name_zh": "豆包", "name_en": "Doubao"}],
        "voice-clone": [{"id": "elevenlabs", "name_zh": "ElevenLabs", "name_en": "ElevenLabs"}],
    }

    def providers(self, kind):
        def handler(request):
            return envelope(self.PROVIDERS[kind])
        return handler

    def providers_by_language(self, request):
        lang = request["query"].get("lang")
        if lang is None:
            raise BadRequest("missing query lang")
        if lang not in ("zh", "en"):
            return Reply(404, {"code": 404, "message": "no provider for " + lang, "data": None})
        return envelope(self.PROVIDERS["speaker-recognition"])

    def config_get(self, request):
        with self.lock:
            return envelope(copy.deepcopy(self.config))

    CATEGORIES = {"speaker_recognition", "translation_llm", "voice_clone"}

    def config_validate(self, request):
        body = self.gpu_post(request)
        category = require(body, "category", str)
        provider = require(body, "provider", str)
        config = require(body, "config", dict)
        if category not in self.CATEGORIES:
            return Reply(200, {"code": 400, "message": "unknown category " + category, "valid": False})
        if not provider:
            return Reply(200, {"code": 400, "message": "provider is empty", "valid": False})
        key = config.get("api_key") or config.get("access_key") or ""
        if not isinstance(key, str) or not key or key.startswith("bad"):
            return Reply(200, {"code": 200, "message": "密钥无效", "valid": False})
        # Kept exactly as received, as the real server keeps what it validated.
        entry = {"provider": provider}
        entry.update(config)
        with self.lock:
            entries = self.config[category]
            for i, old in enumerate(entries):
                if old.get("provider") == provider:
                    entries[i] = entry
                    break
            else:
                entries.append(entry)
        return Reply(200, {"code": 200, "message": "验证通过", "valid": True})

    # ---- subtitle files and editor drafts (export) ----

    @staticmethod
    def srt_time(seconds):
        ms = int(round(float(seconds) * 1000))
        return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)

    def export_srt(self, request):
        """GET /api/export/srt: writes the SRT of the asked language from translation.json."""
        query = request["query"]
        project = query.get("project_path", "")
        lang = query.get("lang", "")
        if not project or not os.path.isdir(project):
            raise BadRequest("project_path is not a folder: %r" % project)
        if not lang:
            raise BadRequest("lang is required")
        segments = self.read_translation(project)
        if segments is None:
            return envelope(None, code=404, message="translation.json 不存在")
        key = "text" if lang == "source" else "translation"
        folder = os.path.join(project, "字幕文件")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "server_%s.srt" % lang)
        with open(path, "w", encoding="utf-8") as f:
            n = 0
            for seg in segments:
                text = (seg.get(key) or "").strip()
                if not text or seg.get("is_bgm"):
                    continue
                n += 1
                f.write("%d\n%s --> %s\n%s\n\n" % (n, self.srt_time(seg.get("start") or 0), self.srt_time(seg.get("end") or 0),
                                                     text))
        return envelope({"lang": lang, "path": path, "count": n})

    def export_jianying(self, request):
        """POST /api/export/jianying: one draft folder per project; 400 when the editor is absent."""
        if (request["headers"].get("Content-Type") or "").split(";")[0].strip() != "application/json":
            raise BadRequest("Content-Type must be application/json")
        items = request["body"]
        if not isinstance(items, list) or not items:
            raise BadRequest("body must be a non-empty JSON array")
        for item in items:
            project = require(item, "project_path", str)
            if not os.path.isdir(project):
                raise BadRequest("project_path is not a folder: %r" % project)
            if "project_name" in item and (not isinstance(item["project_name"], str) or not item["project_name"]):
                raise BadRequest("project_name, when sent, must be a non-empty text")
            if set(item) - {"project_path", "project_name"}:
                raise BadRequest("unknown keys in %r" % item)
        if self.args.jianying == "missing":
            return Reply(400, {"detail": "未找到剪映草稿目录", "message": "jianying data folder missing"})
        results = []
        for item in items:
            name = item.get("project_name") or os.path.basename(item["project_path"].rstrip("/"))
            draft = os.path.join(self.args.dir, "jianying_drafts", name)
            os.makedirs(draft, exist_ok=True)
            with open(os.path.join(draft, "draft_content.json"), "w", encoding="utf-8") as f:
                json.dump({"project_path": item["project_path"], "name": name}, f, ensure_ascii=False)
            results.append({"code": 200, "message": "ok",
                            "data": {"draft_path": draft, "project_path": item["project_path"]}})
        if self.args.jianying == "drop-last":
            results = results[:-1]
        return envelope(results)

    # ---- AI video generation: the LLM relay (/api/digital_human/llm) ----
    #
    # Generation requests (system_prompt, json_mode, translation_source "user_config") are told
    # apart by content: the script request gets a "lines" object wrapped in prose, the storyboard
    # one "scenes" entry per line of the prompt's script JSON, an HyperFrames request an HTML
    # document in a fence with commentary after </html>, a Manim request a Manim scene. Knobs
    # (POST /_standin/llm, unsigned): {"queue": [reply, ...]} answers the next requests in order
    # (a reply is {"response": text} or {"status": n, "body": text or object}), {"mode": "code500",
    # "blank" or "huge"} changes every answer, {"delay": seconds} slows every answer, {"clear": true}
    # drops all of them.

    LLM_CONTROL_PATH = "/_standin/llm"

    def llm_state(self):
        if not hasattr(self, "_llm"):
            self._llm = {"queue": [], "mode": None, "delay": 0}
        return self._llm

    def llm_control(self, request):
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("control body must be an object")
        with self.lock:
            state = self.llm_state()
            if body.get("clear"):
                state.update({"queue": [], "mode": None, "delay": 0})
            if "queue" in body:
                state["queue"].extend(require(body, "queue", list))
            if "mode" in body:
                state["mode"] = body["mode"]
            if "delay" in body:
                state["delay"] = float(body["delay"])
        return Reply(200, {"ok": True})

    def llm_check_provider(self, model):
        with self.lock:
            providers = {(e.get("provider") or "").strip().lower() for e in self.config["translation_llm"]}
        if model not in providers:
            raise BadRequest("model %r is not a configured translation_llm provider" % model)

    @staticmethod
    def llm_labelled(prompt, label):
        for line in prompt.split("\n"):
            if line.startswith(label + "："):
                return line[len(label) + 1:]
        raise BadRequest("prompt has no line %s" % label)

    def llm_script(self, body):
        if body["json_mode"] is not True:
            raise BadRequest("the script request must ask for JSON")
        prompt = body["prompt"]
        topic = self.llm_labelled(prompt, "主题")
        target = int(self.llm_labelled(prompt, "目标时长").split(" ")[0])
        count = max(2, min(8, target // 5))
        # Every second line asks for a formula, so the storyboard mixes HTML and Manim scenes.
        lines = [{"text": "%s：第 %d 句%s。" % (topic, i + 1, "用公式推导" if i % 2 else "讲解"),
                  "estimated_duration_ms": target * 1000 // count}
                 for i in range(count)]
        return "好的，下面是按要求写好的脚本：\n%s\n以上脚本可直接用于配音。" % json.dumps(
            {"lines": lines}, ensure_ascii=False)

    def llm_storyboard(self, body):
        if body["json_mode"] is not True:
            raise BadRequest("the storyboard request must ask for JSON")
        script = json.loads(self.llm_labelled(body["prompt"], "逐句脚本"))
        if not isinstance(script, list):
            raise BadRequest("the script in the prompt is not a list")
        scenes = []
        for line in script:
            for key in ("id", "orderIndex", "text", "estimatedDurationMs"):
                if key not in line:
                    raise BadRequest("script line without %s" % key)
            math = any(word in line["text"] for word in ("公式", "函数", "几何"))
            scenes.append({
                "narration": line["text"],
                "visual_prompt": ("用坐标系推导：" if math else "信息图动画：") + line["text"],
                "duration_ms": line["estimatedDurationMs"],
                "renderer": "manimce" if math else "hyperframes",
                "capabilities": ["manim"] if math else ["svg"],
            })
        return "```json\n%s\n```" % json.dumps({"scenes": scenes}, ensure_ascii=False)

    def llm_html(self, body):
        if body["json_mode"] is not False:
            raise BadRequest("a source request must not ask for JSON")
        prompt = body["prompt"]
        composition = self.llm_labelled(prompt, "composition id").strip()
        duration = self.llm_labelled(prompt, "时长（秒）").strip()
        number = self.llm_labelled(prompt, "分镜序号").strip()
        doc = "\n".join([
            "<!DOCTYPE html>",
            "<html lang=\"zh\">",
            "<head><meta charset=\"utf-8\"><style>",
            "body { margin: 0; width: 1920px; height: 1080px; background: #0b1120; color: #e5e7eb; }",
            "h1 { position: absolute; left: 160px; top: 120px; font-size: 72px; }",
            "</style></head>",
            "<body>",
            "<div id=\"root\" data-composition-id=\"%s\" data-start=\"0\" data-duration=\"%s\" "
            "data-width=\"1920\" data-height=\"1080\">" % (composition, duration),
            "<h1>分镜 %s</h1>" % number,
            "<svg id=\"chart\" width=\"1920\" height=\"1080\"></svg>",
            "</div>",
            "<script>",
            "const svgNS = \"http://www.w3.org/2000/svg\";",
            "const chart = document.getElementById(\"chart\");",
            "const ring = document.createElementNS(svgNS, \"circle\");",
            "ring.setAttribute(\"cx\", \"960\");",
            "ring.setAttribute(\"cy\", \"600\");",
            "ring.setAttribute(\"r\", \"180\");",
            "ring.setAttribute(\"fill\", \"none\");",
            "ring.setAttribute(\"stroke\", \"#38bdf8\");",
            "chart.appendChild(ring);",
            "window.__timelines = window.__timelines || {};",
            "const tl = gsap.timeline({ paused: true });",
            "tl.from(\"h1\", { opacity: 0, y: 40, duration: 0.8 });",
            "tl.from(ring, { scale: 0.6, opacity: 0, duration: 1.2 }, 0.4);",
            "window.__timelines[\"%s\"] = tl;" % composition,
            "</script>",
            "</body>",
            "</html>",
        ])
        return "下面是分镜的 HTML：\n```html\n%s\n```\n说明：圆环和标题依次入场，时间线已注册。" % doc

    def llm_manim(self, body):
        if body["json_mode"] is not False:
            raise BadRequest("a source request must not ask for JSON")
        number = self.llm_labelled(body["prompt"], "分镜序号").strip()
        src = "\n".join([
            "from manim import Scene, Text, Axes, Create, Write, UP, BLUE",
            "",
            "",
            "class GeneratedScene(Scene):",
            "    def construct(self):",
            "        title = Text(\"分镜 %s\", font_size=48).to_edge(UP)" % number,
            "        axes = Axes(x_range=[-3, 3], y_range=[-2, 2])",
            "        graph = axes.plot(lambda x: x * x / 3, color=BLUE)",
            "        self.play(Write(title))",
            "        self.play(Create(axes), run_time=1)",
            "        self.play(Create(graph), run_time=1.2)",
            "        self.wait(0.5)",
        ])
        return "```python\n%s\n```" % src

    def digital_human_llm(self, request):
        if (request["headers"].get("Content-Type") or "").split(";")[0].strip() != "application/json":
            raise BadRequest("Content-Type must be application/json")
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("body must be a JSON object")
        prompt = require(body, "prompt", str)
        model = require(body, "model", str)
        if not model.strip():
            raise BadRequest("model is empty")
        generation = any(k in body for k in ("system_prompt", "json_mode", "translation_source"))
        if generation:
            system = require(body, "system_prompt", str)
            if not system.strip():
                raise BadRequest("system_prompt is empty")
            require(body, "json_mode", bool)
            if require(body, "translation_source", str) != "user_config":
                raise BadRequest("translation_source must be user_config")
        self.llm_check_provider(model)
        with self.lock:
            state = self.llm_state()
            delay = state["delay"]
            mode = state["mode"]
            queued = state["queue"].pop(0) if state["queue"] else None
        if delay > 0:
            time.sleep(delay)
        if queued is not None:
            if "response" in queued:
                return envelope({"model": model, "response": queued["response"]})
            return Reply(int(queued.get("status", 200)), queued.get("body", ""))
        if mode == "code500":
            return envelope(None, code=500, message="上游大模型服务商返回错误：余额不足")
        if mode == "blank":
            return envelope({"model": model, "response": "   \n "})
        if mode == "huge":
            return envelope({"model": model, "response": "x" * (9 * 1024 * 1024)})
        if not generation:
            return envelope({"model": model, "response": self.dh_script(prompt)})
        system = body["system_prompt"]
        if "Manim Community Edition" in system:
            response = self.llm_manim(body)
        elif "HyperFrames" in system:
            response = self.llm_html(body)
        elif "逐句脚本：" in prompt:
            response = self.llm_storyboard(body)
        else:
            response = self.llm_script(body)
        return envelope({"model": model, "response": response})

    # ---- digital-human API: transcription, subtitle alignment, scripts, voice cloning ----
    #
    # Requests come without X-Local-GPU-Workflow (the client's transport admits them itself); each
    # body must carry exactly its keys in order. Knobs (POST /_standin/digital_human, unsigned):
    # {"transcribe": "all_empty" | "empty_middle" | null} blanks segment texts, {"clone_output":
    # "empty" | null} answers a clone without output_audio_path, {"clear": true} drops both.
    # --fail / --fail-path and canned replies apply as to every processing path.

    DH_CONTROL_PATH = "/_standin/digital_human"
    DH_TRANSCRIBE_TEXTS = ["第一段参考文案。", "第二段参考文案。", "第三段参考文案。"]
    DH_DEFAULT_NARRATION = "大家好，欢迎收看。今天我们聊聊天气。"
    # The role each script instruction opens with, and the style it stands for.
    DH_SCRIPT_ROLES = [
        ("视频内容策划", "expand"), ("视频剪辑师", "condense"), ("短视频文案写手", "new_topic"),
        ("短视频脚本写手", "rewrite_casual"), ("视频文案撰稿人", "rewrite_professional"),
        ("视频脚本编辑", "rewrite_keep_meaning"),
    ]

    def dh_state(self):
        state = self.__dict__.get("_dh")
        if state is None:
            state = {"transcribe": None, "clone_output": None}
            self.__dict__["_dh"] = state
        return state

    def dh_control(self, request):
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("control body must be an object")
        with self.lock:
            state = self.dh_state()
            if body.get("clear"):
                state.update({"transcribe": None, "clone_output": None})
            for key in ("transcribe", "clone_output"):
                if key in body:
                    state[key] = body[key]
            return Reply(200, dict(state))

    @staticmethod
    def dh_body(request, keys):
        if (request["headers"].get("Content-Type") or "").split(";")[0].strip() != "application/json":
            raise BadRequest("Content-Type must be application/json")
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("body must be a JSON object")
        if list(body.keys()) != keys:
            raise BadRequest("keys must be %s, got %s" % (keys, list(body.keys())))
        for key in keys:
            require(body, key, str)
        return body

    @staticmethod
    def dh_sentences(text):
        out, cur = [], ""
        for ch in text:
            cur += ch
            if ch in "。！？!?\n":
                if cur.strip():
                    out.append(cur.strip())
                cur = ""
        if cur.strip():
            out.append(cur.strip())
        return out

    @staticmethod
    def srt_time(seconds):
        ms = int(round(seconds * 1000))
        return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)

    def dh_transcribe(self, request):
        body = self.dh_body(request, ["media_path", "media_type", "src_lang", "model"])
        if body["media_type"] != "voice":
            raise BadRequest("media_type must be voice")
        if body["model"] not in ("qk-a01", "volcano"):
            raise BadRequest("unknown ASR engine %r" % body["model"])
        if not os.path.isfile(body["media_path"]):
            raise BadRequest("media_path is not a file: " + body["media_path"])
        fail = self.failure(request["path"])
        if fail:
            return fail
        duration = media_duration(body["media_path"])
        with self.lock:
            mode = self.dh_state()["transcribe"]
        texts = list(self.DH_TRANSCRIBE_TEXTS)
        if mode == "all_empty":
            texts = ["", "", ""]
        elif mode == "empty_middle":
            texts[1] = ""
        step = duration / len(texts)
        segments = []
        for i, text in enumerate(texts):
            seg = {"start": round(i * step, 3), "end": round((i + 1) * step, 3), "text": text}
            if i == 0 and text:
                seg["words"] = [{"text": text, "start": seg["start"], "end": seg["end"]}]
            segments.append(seg)
        return envelope({"src_lang": body["src_lang"], "model": body["model"], "segments": segments})

    def dh_subtitles(self, request):
        body = self.dh_body(request, ["project_path", "text", "audio_path", "src_lang", "asr_provider"])
        project = self.project_dir(body)
        if body["asr_provider"] not in ("qk-a01", "volcano"):
            raise BadRequest("unknown ASR engine %r" % body["asr_provider"])
        if not os.path.isfile(body["audio_path"]):
            raise BadRequest("audio_path is not a file: " + body["audio_path"])
        fail = self.failure(request["path"])
        if fail:
            return fail
        duration = media_duration(body["audio_path"])
        # An empty script asks for the speech of the audio itself.
        sentences = self.dh_sentences(body["text"] or self.DH_DEFAULT_NARRATION)
        total = sum(len(s) for s in sentences) or 1
        subtitles, cursor, lines = [], 0.0, []
        for i, sentence in enumerate(sentences):
            end = duration if i == len(sentences) - 1 else cursor + duration * len(sentence) / total
            subtitles.append({"index": i + 1, "start": round(cursor, 3), "end": round(end, 3), "text": sentence})
            lines.append("%d\n%s --> %s\n%s\n" % (i + 1, self.srt_time(cursor), self.srt_time(end), sentence))
            cursor = end
        srt_path = os.path.join(project, "subtitles.srt")
        json_path = os.path.join(project, "subtitles.json")
        srt = "\n".join(lines)
        with open(srt_path, "w", encoding="utf-8") as f:
            f.write(srt)
        with open(json_path, "w", encoding="utf-8") as f:
            json.dump(subtitles, f, ensure_ascii=False, indent=2)
        return envelope({"subtitles": subtitles, "srt_path": srt_path, "srt_content": srt, "json_path": json_path,
                         "asr_provider": body["asr_provider"]})

    def dh_script(self, prompt):
        """The plain LLM answer: a short script naming the style its instruction asked for."""
        style = "unknown"
        for role, name in self.DH_SCRIPT_ROLES:
            if role in prompt:
                style = name
                break
        blocks = [b for b in ("原始文案", "额外要求") if b + "：" in prompt]
        return "【%s】这是根据要求写好的口播文案（%s）。" % (style, "、".join(blocks) or "无附加内容")

    def dh_clone(self, request):
        body = self.dh_body(request, ["project_path", "text", "ref_audio_path", "tgt_lang", "model"])
        project = self.project_dir(body)
        if body["model"] not in CLONE_MODELS:
            raise BadRequest("unknown clone model %r" % body["model"])
        if not os.path.isfile(body["ref_audio_path"]):
            raise BadRequest("ref_audio_path is not a file: " + body["ref_audio_path"])
        fail = self.failure(request["path"])
        if fail:
            return fail
        self.hold("dh-clone")
        self.work(["dh_clone"], "声音克隆")
        out = os.path.join(project, "dh_clone_%d.wav" % int(time.time() * 1000))
        voice = ESPEAK_VOICES.get((body["tgt_lang"] or "").split("-")[0].lower(), "en")
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(tmp, "raw.wav")
            try:
                run(["espeak-ng", "-v", voice, "-s", "190", "-w", raw, body["text"] or "."])
            except RuntimeError:
                run(["espeak-ng", "-v", "en", "-s", "190", "-w", raw, body["text"] or "."])
            run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-i", raw] + WAV_ARGS + [out])
        self.set_progress(["dh_clone"], 100, "completed", "声音克隆完成")
        with self.lock:
            empty = self.dh_state()["clone_output"] == "empty"
        return envelope({"model": body["model"], "tgt_lang": body["tgt_lang"], "text": body["text"],
                         "ref_audio_path": body["ref_audio_path"], "output_audio_path": "" if empty else out})

    # ---- analysis knobs: scripted progress, failure counts, pauses, counted calls, transcripts ----

    def analysis_state(self):
        state = self.__dict__.get("_analysis")
        if state is None:
            state = {"cursor": {}, "failures": 0, "in_flight": 0, "max_in_flight": 0, "calls": {}}
            self.__dict__["_analysis"] = state
        return state

    def scripted_progress(self, step):
        """The next scripted reply for step_type from --progress-script (read at every query, so a
        test may write it while the server runs): {"<step_type>": [{"progress", "status",
        "message"} or {"http": <status>}, ...]}, served in order, the last one repeating."""
        path = self.args.progress_script
        if not path or not os.path.exists(path):
            return None
        with open(path, "r", encoding="utf-8") as f:
            replies = (json.load(f) or {}).get(step)
        if not replies:
            return None
        with self.lock:
            cursor = self.analysis_state()["cursor"]
            used = cursor.get(step, 0)
            cursor[step] = used + 1
        entry = replies[min(used, len(replies) - 1)]
        if "http" in entry:
            return Reply(int(entry["http"]), "stand-in progress failure")
        state = {"progress": entry.get("progress", 0), "status": entry.get("status", "idle"),
                 "message": entry.get("message", "")}
        return Reply(200, {"code": 200, "progress": state["progress"], "status": state["status"],
                           "message": state["message"], "data": dict(state)})

    def take_failure(self):
        """With --fail-times N only the first N matching calls fail."""
        if not self.args.fail_times:
            return True
        with self.lock:
            state = self.analysis_state()
            if state["failures"] >= self.args.fail_times:
                return False
            state["failures"] += 1
            return True

    DEFAULT_HOLDS = ("separate", "transcribe", "clone-all")

    def hold(self, name):
        """With --hold-dir, a call waits (up to five minutes) until the file <name>.go appears there.

        Only the calls named by --hold wait (separate, transcribe and clone-all without it). A waiting
        call shows itself by <name>.waiting in the folder, so a test knows the request is in."""
        if not self.args.hold_dir or name not in (self.args.hold or self.DEFAULT_HOLDS):
            return
        gate = os.path.join(self.args.hold_dir, name + ".go")
        if os.path.exists(gate):
            return
        marker = os.path.join(self.args.hold_dir, name + ".waiting")
        with open(marker, "w", encoding="utf-8"):
            pass
        deadline = time.time() + 300
        while not os.path.exists(gate) and time.time() < deadline:
            time.sleep(0.02)
        try:
            os.remove(marker)
        except OSError:
            pass

    def write_stats(self):
        if not self.args.stats:
            return
        state = self.analysis_state()
        tmp = self.args.stats + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"in_flight": state["in_flight"], "max_in_flight": state["max_in_flight"],
                       "calls": state["calls"]}, f)
        os.replace(tmp, self.args.stats)

    def counted(self, handler):
        """Counts calls in flight (written to --stats) around a handler."""
        def run(request):
            with self.lock:
                state = self.analysis_state()
                state["in_flight"] += 1
                state["max_in_flight"] = max(state["max_in_flight"], state["in_flight"])
                state["calls"][request["path"]] = state["calls"].get(request["path"], 0) + 1
                self.write_stats()
            try:
                return handler(request)
            finally:
                with self.lock:
                    self.analysis_state()["in_flight"] -= 1
                    self.write_stats()
        return run

    def extend_transcript(self, project, audio, duration, segments):
        """--rich-transcript adds a background piece without an id between the two lines, with its
        own WAV cut from the audio."""
        if not self.args.rich_transcript or len(segments) < 2:
            return segments
        start = segments[0]["end"]
        end = segments[1]["start"]
        piece = os.path.join(project, "segments", "bgm_piece.wav")
        run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-ss", "%.3f" % start, "-t", "%.3f" % (end - start),
             "-i", audio] + WAV_ARGS + [piece])
        bgm = full_segment({"id": "", "start": start, "end": end, "is_bgm": True, "bgm_path": piece})
        return [segments[0], bgm] + segments[1:]

    @staticmethod
    def write_transcript(project, segments):
        """transcript.json: the recognition result as the server keeps it beside translation.json."""
        path = os.path.join(project, "transcript.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump({"version": 1, "segments": segments}, f, ensure_ascii=False, indent=2)
        os.replace(path + ".tmp", path)

    # ---- translation and dubbing knobs ----
    #
    # POST /_standin/dubbing (unsigned) changes them while the server runs, GET answers the counters:
    #   {"translate": {"delay": s, "fail": [project id, ...], "failMessage": text, "empty": [...]}}
    #       translations take `delay` seconds (progress "translation" moves meanwhile); a listed
    #       project (the last element of project_path) fails with code 500 (its message
    #       `failMessage` when set, as a provider's error relayed) or answers no lines;
    #   {"clone": {"audio": "ffmpeg" | "wave", "review": bool, "groups": [[id, id, ...]],
    #              "overrun": {id: seconds}, "delay": s, "hold": bool}}
    #       dubbed lines are tones of exactly the line's length written by FFmpeg (or by Python's
    #       wave module, for runs of thousands of lines) instead of espeak-ng speech, `overrun`
    #       makes a line's plain dubbed audio longer than its slot, `review` holds the first spoken
    #       line of a clone request for review (HTTP 409, code 409), `hold` keeps a clone-all request
    #       waiting until it is set false, `groups` dubs listed lines of a
    #       clone-all request as one merged segment with a dubbing_group;
    #   {"models": {lang: [model, ...]}} answers /api/meta/clone-models for that tgt_lang;
    #   {"fail": {path: "code500" | "http500"}} fails every call of that clone or translate path;
    #   {"clear": true} drops all of them.
    # Progress of "translation" and "cloning" follows the calls. The counters: translate calls in
    # flight and their maximum, calls per path.

    DUBBING_CONTROL_PATH = "/_standin/dubbing"

    def dubbing_state(self):
        state = self.__dict__.get("_dubbing")
        if state is None:
            state = {"translate": {}, "clone": {}, "models": {}, "fail": {}, "in_flight": 0,
                     "max_in_flight": 0, "calls": {}}
            self.__dict__["_dubbing"] = state
        return state

    def dubbing_control(self, request):
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("control body must be an object")
        with self.lock:
            state = self.dubbing_state()
            if body.get("clear"):
                state.update({"translate": {}, "clone": {}, "models": {}, "fail": {}})
            for key in ("translate", "clone", "models", "fail"):
                if key in body:
                    state[key] = copy.deepcopy(require(body, key, dict))
        return Reply(200, {"ok": True})

    def dubbing_counters(self, request):
        with self.lock:
            state = self.dubbing_state()
            return Reply(200, {"in_flight": state["in_flight"], "max_in_flight": state["max_in_flight"],
                               "calls": dict(state["calls"])})

    def dubbing_knob(self, group, key, default=None):
        with self.lock:
            return copy.deepcopy(self.dubbing_state()[group].get(key, default))

    def dubbing_failure(self, path):
        mode = self.dubbing_knob("fail", path)
        if mode == "code500":
            return envelope(None, code=500, message="模型调用失败")
        if mode == "http500":
            return Reply(500, "internal server error: stand-in failure")
        return None

    def dubbing_counted(self, handler):
        def run(request):
            with self.lock:
                state = self.dubbing_state()
                state["calls"][request["path"]] = state["calls"].get(request["path"], 0) + 1
            fail = self.dubbing_failure(request["path"])
            if fail:
                return fail
            return handler(request)
        return run

    def dubbing_translate(self, request):
        body = request["body"] if isinstance(request["body"], dict) else {}
        project = os.path.basename(os.path.normpath(str(body.get("project_path", ""))))
        with self.lock:
            state = self.dubbing_state()
            state["in_flight"] += 1
            state["max_in_flight"] = max(state["max_in_flight"], state["in_flight"])
        try:
            delay = float(self.dubbing_knob("translate", "delay", 0) or 0)
            steps = 5
            for i in range(steps):
                if delay <= 0:
                    break
                self.set_progress(["translation"], i * 100 // steps, "processing", "翻译中 %d%%" % (i * 100 // steps))
                time.sleep(delay / steps)
            if project in (self.dubbing_knob("translate", "fail", []) or []):
                self.gpu_post(request)
                self.set_progress(["translation"], 0, "failed", "翻译失败")
                message = self.dubbing_knob("translate", "failMessage", "") or "翻译模型调用失败: " + project
                return envelope(None, code=500, message=message)
            reply = self.translate(request)
            if project in (self.dubbing_knob("translate", "empty", []) or []) and reply.status == 200:
                return envelope([])
            return reply
        finally:
            with self.lock:
                self.dubbing_state()["in_flight"] -= 1

    def dubbing_wav(self, dst, seconds):
        """A tone of exactly `seconds` (FFmpeg), or silence of that length with Python's wave module."""
        if self.dubbing_knob("clone", "audio") == "wave":
            frames = int(round(seconds * 8000))
            with wave.open(dst, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(8000)
                w.writeframes(b"\x00\x00" * frames)
            return
        run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100:duration=%.3f" % seconds] + WAV_ARGS + [dst])

    def dubbing_speak(self, text, lang, dst, fitted_dst, fitted_duration):
        """Dubbed speech of the clone calls: espeak-ng unless the "audio" knob asks for tones."""
        if not self.dubbing_knob("clone", "audio"):
            return LocalAIServer.speak(self, text, lang, dst, fitted_dst, fitted_duration)
        line = os.path.splitext(os.path.basename(dst))[0]
        overrun = float((self.dubbing_knob("clone", "overrun", {}) or {}).get(line, 0))
        self.dubbing_wav(dst, fitted_duration + overrun)
        self.dubbing_wav(fitted_dst, fitted_duration)
        return wav_duration(dst), wav_duration(fitted_dst)

    def dubbing_progress(self, done, total, status="processing"):
        percent = 100 if total == 0 else min(100, done * 100 // total)
        self.set_progress(["cloning", "clone", "dubbing"], percent, status, "正在配音 %d/%d" % (done, total))

    def dubbing_groups(self, segments):
        """Merges the lines of each listed group (all present) into one segment with a dubbing_group."""
        groups = self.dubbing_knob("clone", "groups", []) or []
        by_id = {s["id"]: s for s in segments}
        dropped = set()
        merged = {}
        for ids in groups:
            members = [by_id[i] for i in ids if i in by_id]
            if len(members) != len(ids) or len(members) < 2:
                continue
            first = copy.deepcopy(members[0])
            first["end"] = max(m["end"] for m in members)
            first["text"] = "".join(m["text"] for m in members)
            first["translation"] = " ".join(m["translation"] for m in members if m["translation"])
            first["dubbing_group"] = {"members": [{"id": m["id"], "text": m["text"],
                                                   "translation": m["translation"]} for m in members]}
            merged[first["id"]] = first
            dropped.update(m["id"] for m in members[1:])
        return [merged.get(s["id"], s) for s in segments if s["id"] not in dropped]

    def dubbing_clone_all(self, request):
        if not self.dubbing_knob("clone", "audio"):
            return self.clone_all(request)
        body = self.gpu_post(request)
        project = self.clone_common(body)
        segments = self.check_request_segments(body)
        require(body, "src_lang", str)
        tgt = require(body, "tgt_lang", str)
        model = self.check_model(body)
        for key in ("enable_fine_dubbing", "enable_lipsync", "defer_subtitle_alignment", "resume_existing",
                    "reference_best_effort"):
            require(body, key, bool)
        if body["reference_best_effort"] != body["defer_subtitle_alignment"]:
            raise BadRequest("reference_best_effort must follow defer_subtitle_alignment")
        self.dubbing_progress(0, len(segments))
        self.hold("clone-all")
        segments = self.dubbing_groups(segments)
        review = bool(self.dubbing_knob("clone", "review", False))
        held = None
        if review:
            held = next((s["id"] for s in segments if not s["is_bgm"]), None)
        delay = float(self.dubbing_knob("clone", "delay", 0) or 0)
        # {"clone": {"hold": true}} keeps the dubbing running until the knob is set false again
        # (a journey edits a line meanwhile, however slowly the machine lets it).
        deadline = time.monotonic() + 600
        while self.dubbing_knob("clone", "hold", False) and time.monotonic() < deadline:
            time.sleep(0.05)
        dubbed = []
        for i, seg in enumerate(segments):
            if delay > 0:
                time.sleep(delay / max(1, len(segments)))
            dubbed.append(self.dub(project, seg, tgt, model, seg["id"] == held))
            self.dubbing_progress(i + 1, len(segments))
        stored = self.read_translation(project) or []
        index = {s.get("id"): i for i, s in enumerate(stored)}
        for seg in dubbed:
            if seg["id"] in index:
                stored[index[seg["id"]]] = seg
            else:
                stored.append(seg)
        self.write_translation(project, stored)
        if held is not None:
            self.dubbing_progress(99, 100, "needs_review")
            return envelope(dubbed, code=409, message="部分片段需要人工确认", status=409)
        self.dubbing_progress(len(segments), len(segments), "completed")
        return envelope(dubbed)

    def dubbing_clone_models(self, request):
        lang = request["query"].get("tgt_lang")
        models = self.dubbing_knob("models", lang) if lang is not None else None
        if models is None:
            return self.clone_models(request)
        return envelope(models)

    def dubbing_routes(self):
        sc.OPEN_PATHS.add(self.DUBBING_CONTROL_PATH)
        self.speak = self.dubbing_speak
        return {
            ("POST", self.DUBBING_CONTROL_PATH): self.dubbing_control,
            ("GET", self.DUBBING_CONTROL_PATH): self.dubbing_counters,
            ("POST", "/api/process/translate"): self.dubbing_counted(self.dubbing_translate),
            ("POST", "/api/process/clone-all"): self.dubbing_counted(self.dubbing_clone_all),
            ("POST", "/api/process/clone-one"): self.dubbing_counted(self.clone_one),
            ("POST", "/api/process/clone-many"): self.dubbing_counted(self.clone_many),
            ("POST", "/api/process/clone-by-speaker"): self.dubbing_counted(self.clone_by_speaker),
            ("GET", "/api/meta/clone-models"): self.dubbing_clone_models,
        }

    # ---- series runs ----
    #
    # POST /_standin/series (unsigned) {"down": bool} takes the whole server down (every request,
    # /api/ready included, loses its connection) or brings it back; GET answers
    # {"down": bool, "reused": n}: clone-all requests answered from the results the project
    # already holds. A clone-all with resume_existing whose every spoken line already has its
    # dubbed audio for the same translation in translation.json is answered from there without
    # dubbing anything again (as the real server resumes).

    SERIES_CONTROL_PATH = "/_standin/series"

    def series_state(self):
        state = self.__dict__.get("_series")
        if state is None:
            state = {"down": False, "reused": 0}
            self.__dict__["_series"] = state
        return state

    def series_control(self, request):
        body = request["body"] if isinstance(request["body"], dict) else {}
        with self.lock:
            state = self.series_state()
            if "down" in body:
                state["down"] = bool(body["down"])
        return Reply(200, {"ok": True})

    def series_counters(self, request):
        with self.lock:
            return Reply(200, dict(self.series_state()))

    def series_resumable(self, body):
        """The stored segments when a resume_existing clone-all has nothing left to dub, else None."""
        if not body.get("resume_existing"):
            return None
        project = body.get("project_path")
        if not isinstance(project, str) or not os.path.isdir(project):
            return None
        stored = {s.get("id"): s for s in (self.read_translation(project) or [])}
        out = []
        for seg in body.get("segments") or []:
            have = stored.get(seg.get("id"))
            if seg.get("is_bgm"):
                out.append(have or seg)
                continue
            if not have or not have.get("clone_audio_path") or have.get("translation") != seg.get("translation"):
                return None
            if not os.path.isfile(self.resolve(project, have["clone_audio_path"])):
                return None
            out.append(have)
        return out

    def series_segment_videos(self, project, reply):
        """A deferred-alignment dubbing also leaves each dubbed line's picture (a clip of the line's
        length), as the real server does for the later alignment; stored in translation.json too."""
        body = reply.body if isinstance(reply.body, dict) else None
        if reply.status not in (200, 409) or body is None or not isinstance(body.get("data"), list):
            return reply
        made = {}
        for seg in body["data"]:
            if seg.get("is_bgm") or not seg.get("clone_audio_path") or seg.get("seg_video_path"):
                continue
            path = os.path.join(project, "clone", "%s_seg.mp4" % seg["id"])
            length = max(0.1, float(seg.get("end", 0)) - float(seg.get("start", 0)))
            run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                 "color=c=blue:s=160x90:r=25:d=%.3f" % length, "-c:v", "libx264", "-preset", "ultrafast",
                 "-pix_fmt", "yuv420p", path])
            seg["seg_video_path"] = path
            made[seg["id"]] = path
        if made:
            stored = self.read_translation(project) or []
            for seg in stored:
                if seg.get("id") in made:
                    seg["seg_video_path"] = made[seg["id"]]
            self.write_translation(project, stored)
        return reply

    def series_clone_all(self, handler):
        def run(request):
            body = request["body"] if isinstance(request["body"], dict) else {}
            reused = self.series_resumable(body)
            if reused is None:
                reply = handler(request)
                if body.get("defer_subtitle_alignment") and isinstance(body.get("project_path"), str):
                    return self.series_segment_videos(body["project_path"], reply)
                return reply
            self.gpu_post(request)
            with self.lock:
                self.series_state()["reused"] += 1
            self.dubbing_progress(len(reused), len(reused), "completed")
            return envelope(reused)
        return run

    def series_wrap(self, routes):
        sc.OPEN_PATHS.add(self.SERIES_CONTROL_PATH)

        def guard(handler):
            def run(request):
                with self.lock:
                    down = self.series_state()["down"]
                if down:
                    return Reply(0, b"", drop=True)
                return handler(request)
            return run

        wrapped = {key: guard(h) for key, h in routes.items()}
        key = ("POST", "/api/process/clone-all")
        wrapped[key] = guard(self.series_clone_all(routes[key]))
        wrapped[("POST", self.SERIES_CONTROL_PATH)] = self.series_control
        wrapped[("GET", self.SERIES_CONTROL_PATH)] = self.series_counters
        return wrapped

    # ---- wiring ----

    def routes(self):
        r = {
            ("GET", "/api/ready"): self.ready,
            ("GET", "/api/health"): self.health,
            ("GET", "/docs"): self.docs,
            ("GET", "/docs/oauth2-redirect"): self.docs,
            ("GET", "/redoc"): self.docs,
            ("GET", "/openapi.json"): self.docs,
            ("GET", "/api/version"): self.version,
            ("POST", "/api/stop"): self.stop,
            ("POST", "/api/release"): self.release,
            ("GET", "/api/progress"): self.get_progress,
            ("POST", "/api/process/separate"): self.counted(self.separate),
            ("POST", "/api/process/transcribe"): self.counted(self.transcribe),
            ("POST", "/api/process/translate"): self.translate,
            ("POST", "/api/subtitle/ocr"): self.subtitle_ocr,
            ("POST", "/api/subtitle/remove"): self.subtitle_remove,
            ("POST", "/api/audio/volume"): self.audio_volume,
            ("POST", "/api/audio/restore"): self.audio_restore,
            ("POST", "/api/audio/merge"): self.audio_merge,
            ("POST", "/api/audio/split"): self.audio_split,
            ("POST", "/api/process/clone-all"): self.clone_all,
            ("POST", "/api/process/clone-one"): self.clone_one,
            ("POST", "/api/process/clone-many"): self.clone_many,
            ("POST", "/api/process/clone-by-speaker"): self.clone_by_speaker,
            ("POST", "/api/process/align-dubbing"): self.align,
            ("POST", "/api/process/align-dubbing/close"): self.align_close,
            ("GET", "/api/meta/supported-languages"): self.supported_languages,
            ("GET", "/api/meta/clone-models"): self.clone_models,
            ("GET", "/api/meta/translation-models"): self.translation_models,
            ("GET", "/api/meta/clone-languages"): self.clone_languages,
            ("GET", "/api/meta/clone-models-by-lang"): self.clone_models_by_lang,
            ("GET", "/api/meta/asr-models"): self.asr_models,
            ("GET", "/api/meta/clone-model-status"): self.clone_model_status,
            ("GET", "/api/meta/diarization-langs"): self.diarization_langs,
            ("GET", "/api/meta/language-desc"): self.language_desc,
            ("GET", "/api/meta/tone-list"): self.tone_list,
            ("GET", "/api/config/demo"): self.config_demo,
            ("GET", "/api/config/providers/speaker-recognition/by-language"): self.providers_by_language,
            ("GET", "/api/config/get"): self.config_get,
            ("POST", "/api/config/validate"): self.config_validate,
            ("GET", "/api/subtitle/cpu-confirmation"): self.cpu_confirmation,
            ("POST", "/api/subtitle/cpu-confirmation/respond"): self.cpu_confirmation_respond,
            ("GET", "/api/export/srt"): self.export_srt,
            ("POST", "/api/export/jianying"): self.export_jianying,
            ("POST", "/api/digital_human/llm"): self.digital_human_llm,
            ("POST", self.LLM_CONTROL_PATH): self.llm_control,
            ("POST", "/api/digital_human/transcribe"): self.dh_transcribe,
            ("POST", "/api/digital_human/subtitles"): self.dh_subtitles,
            ("POST", "/api/digital_human/clone"): self.dh_clone,
            ("POST", self.DH_CONTROL_PATH): self.dh_control,
        }
        for kind in self.PROVIDERS:
            r[("GET", "/api/config/providers/" + kind)] = self.providers(kind)
        r.update(self.dubbing_routes())
        return self.series_wrap(r)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=11223, help="0 picks a free port (announced on stdout)")
    p.add_argument("--dir", default=os.path.dirname(os.path.abspath(__file__)),
                   help="the server's own folder, where it writes .profile (default: beside this script)")
    p.add_argument("--record", help="append every request received to this JSON-lines file")
    p.add_argument("--not-ready", action="store_true", help="/api/ready answers ready false")
    p.add_argument("--slow", type=float, default=0, help="seconds each processing call takes")
    p.add_argument("--fail", choices=["http500", "code500", "reset"], help="processing calls fail this way")
    p.add_argument("--fail-path", action="append", help="limit --fail to these paths")
    p.add_argument("--review", choices=["needs", "none"],
                   help="clone calls answer HTTP 409 / code 409; 'needs' holds the first line for review")
    p.add_argument("--align", choices=["completed", "degraded", "running", "empty"], default="completed")
    p.add_argument("--config", help="JSON file of provider settings the server starts with")
    p.add_argument("--progress-delay", type=float, default=0, help="seconds /api/progress takes to answer")
    p.add_argument("--cpu-confirm", type=float, default=0,
                   help="OCR first asks to run on the CPU; the question expires after these seconds")
    p.add_argument("--cpu-respond-code", type=int, default=0, help="every confirmation answer gets this reply code")
    p.add_argument("--remove-result", choices=["video", "translation", "none"], default="video",
                   help="what /api/subtitle/remove answers with")
    p.add_argument("--jianying", choices=["ok", "missing", "drop-last"], default="ok",
                   help="draft exports: 'missing' answers 400, 'drop-last' leaves the last project out")
    p.add_argument("--progress-script", help="JSON file of scripted /api/progress replies per step_type")
    p.add_argument("--fail-times", type=int, default=0, help="--fail applies to the first N matching calls only")
    p.add_argument("--hold-dir", help="separate/transcribe wait until <dir>/separate.go or transcribe.go exists")
    p.add_argument("--hold", action="append",
                   help="with --hold-dir: this call waits for <dir>/<name>.go (translate, clone-all, clone-one, "
                        "audio-volume, audio-split, audio-merge, audio-restore, separate, transcribe, dh-clone)")
    p.add_argument("--stats", help="keep {in_flight, max_in_flight, calls} of separate/transcribe in this file")
    p.add_argument("--rich-transcript", action="store_true",
                   help="transcription adds a background piece without an id between the lines")
    args = p.parse_args()

    # The LLM knobs are test control, reached without a signature like /_standin/canned.
    sc.OPEN_PATHS.add(LocalAIServer.LLM_CONTROL_PATH)
    profile = sc.write_profile(args.dir)
    app = LocalAIServer(args)
    server = sc.Server("local-ai", args.port, profile, sc.Recorder(args.record), app.routes())
    server.run()


if __name__ == "__main__":
    main()
