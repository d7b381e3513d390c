"""The cloud task and file API of the backend stand-in (imported by backend_server.py).

Sealed, under the base path, bearer checked:
  POST /tasks                      inputData checked per task type; every non-empty *_file_key must be
                                   a key this stand-in issued
  GET  /tasks/<id>/status          follows the task's script (knob "script": a list of
                                   {status, progress, progressMsg, errorCode, errorMessage}; default
                                   queued -> processing 37 (no message) -> processing 80 "合成中" ->
                                   completed); knobs "statusErrors" n (the first n polls answer 500),
                                   "neverEnds" (the last step repeats), "unknownStatus" (status "weird")
  GET  /tasks/<id>/result          outputData built per type from the task's input, naming files this
                                   stand-in made (WAVs as long as each line, MP4s from FFmpeg's lavfi,
                                   translation.json, transcript.json); knobs "segmentsNotList",
                                   "creditsCost" (any JSON value), "badIds" (result line ids "../x"
                                   and "a/b"), "noTaskId" (the create reply carries no taskId)
  GET  /tasks/<id>/download-urls   storage addresses of the task's files (unsealed, no token needed)
  GET  /files/<key>/download-url   one storage address
Plain (the transfer client), bearer checked:
  POST /files/upload               multipart/form-data parsed as a stream: part order, file size and
                                   SHA-256, chunked or not; knobs "uploadFail" "success-false"|500
  GET  /files/<key>                the file; knobs "download404" [keys], "downloadCut" [keys] (the body
                                   stops half-way under a full Content-Length)
Never sealed, no token: GET /storage/<key>?sig=<signature> (knob "storage404").

Control: POST /_standin/cloud {"set": {...}} | {"clear": true} | {"issue": true} (a fresh access token
of the test user) | {"state": true} (tasks, uploads, files without their bytes) | {"file": {name, data
(base64)}} (a file put into the store directly, for the benchmark's download).
"""

import base64
import hashlib
import io
import json
import os
import secrets
import shutil
import struct
import subprocess
import tempfile
import threading
import urllib.parse

TASK_TYPES = {
    "separation": ["video_file_key", "separation_backend"],
    "transcribe": ["audio_file_key", "src_lang", "asr_provider", "project_json_file_key", "video_file_key",
                   "bgm_file_key"],
    "translate": ["segments", "src_lang", "tgt_lang", "provider", "overrides", "transcript_json_file_key",
                  "vocal_file_key", "project_json_file_key", "bgm_file_key", "video_file_key"],
    "clone_all": ["segments", "src_lang", "tgt_lang", "model", "enable_fine_dubbing", "enable_lipsync",
                  "translation_json_file_key", "project_json_file_key", "vocal_file_key", "bgm_file_key",
                  "video_file_key"],
    "clone_one": ["target_id", "segments", "tgt_lang", "model", "vocal_file_key", "translation_json_file_key"],
    "split_audio": ["segment_id", "seg_list", "segments", "vocal_file_key", "ori_audio_file_key"],
    "dh_clone": ["text", "ref_audio_file_key", "tgt_lang", "model"],
    "dh_transcribe": ["audio_file_key", "src_lang", "model"],
    "lipsync": ["face_video_file_key", "dub_audio_file_key", "fine_tune", "target_face_id", "estimated_duration_sec"],
}
KEEP_LIMIT = 64 << 20  # uploads above this are counted and hashed, not kept
DEFAULT_SCRIPT = [{"status": "queued", "progress": 0},
                  {"status": "processing", "progress": 37},
                  {"status": "processing", "progress": 80, "progressMsg": "合成中"},
                  {"status": "completed", "progress": 100}]


def wav_bytes(seconds, rate=16000):
    frames = max(1, int(seconds * rate))
    data = b"\x00\x00" * frames
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    return header + data


def mp4_bytes(seconds):
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        return b"\x00\x00\x00\x18ftypmp42"
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "v.mp4")
        subprocess.run([ffmpeg, "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=64x36:d=%.2f" % max(seconds, 0.1),
                        "-pix_fmt", "yuv420p", "-y", out], check=True)
        with open(out, "rb") as f:
            return f.read()


class Cloud:
    def __init__(self, backend):
        self.b = backend
        self.lock = threading.Lock()
        self.files = {}  # key -> {name, category, size, sha256, data or None}
        self.tasks = {}  # id -> {type, input, polls, user}
        self.uploads = []
        self.knobs = {}
        self.signatures = {}

    # ---- control ----

    def control(self, body):
        if body.get("issue"):
            with self.b.lock:
                return self.b.issue("u-1")
        with self.lock:
            if body.get("clear"):
                self.knobs.clear()
            if "set" in body:
                self.knobs.update(body["set"])
            if body.get("state"):
                return {"tasks": self.tasks, "uploads": self.uploads,
                        "files": {k: {x: v[x] for x in ("name", "category", "size", "sha256")}
                                  for k, v in self.files.items()}}
            if "file" in body:
                f = body["file"]
                data = base64.b64decode(f.get("data", ""))
                if "size" in f:
                    data = bytes(range(256)) * (int(f["size"]) // 256) + bytes(int(f["size"]) % 256)
                return {"key": self.store(f.get("name", "file.bin"), "test", data)}
        return {"ok": True}

    def store(self, name, category, data, size=None, digest=None):
        key = "files/%s/%s" % (secrets.token_hex(6), name)
        self.files[key] = {"name": name, "category": category,
                           "size": len(data) if data is not None else size,
                           "sha256": hashlib.sha256(data).hexdigest() if data is not None else digest,
                           "data": data}
        return key

    # ---- sealed routes ----

    def route(self, method, sub, req, ok, fail):
        if method == "POST" and sub == "/tasks":
            return self.create(req, ok, fail)
        parts = sub.strip("/").split("/")
        if method == "GET" and len(parts) == 3 and parts[0] == "tasks":
            task_id, what = urllib.parse.unquote(parts[1]), parts[2]
            handler = {"status": self.status, "result": self.result, "download-urls": self.download_urls}.get(what)
            if handler:
                user, err = self.b.caller(req)
                if err:
                    return err
                return handler(task_id, ok, fail)
        if method == "GET" and sub.startswith("/files/") and sub.endswith("/download-url"):
            user, err = self.b.caller(req)
            if err:
                return err
            key = urllib.parse.unquote(sub[len("/files/"):-len("/download-url")])
            with self.lock:
                if key not in self.files:
                    return fail(404, "NOT_FOUND", "文件不存在")
                return ok({"fileKey": key, "fileName": self.files[key]["name"], "downloadUrl": self.storage_url(key),
                           "expiresIn": int(req["query"].get("expiresIn", "0"))})
        return None

    def create(self, req, ok, fail):
        user, err = self.b.caller(req)
        if err:
            return err
        body = req["body"] if isinstance(req["body"], dict) else {}
        kind = body.get("type")
        data = body.get("inputData")
        if kind not in TASK_TYPES or not isinstance(data, dict):
            return fail(400, "INVALID_TASK", "unknown task type or no inputData")
        missing = [k for k in TASK_TYPES[kind] if k not in data]
        if missing:
            return fail(400, "INVALID_INPUT", "missing inputData keys: " + ", ".join(missing))
        with self.lock:
            for k, v in self.file_keys(data):
                if v and v not in self.files:
                    return fail(400, "UNKNOWN_FILE", "%s names a file this backend never issued" % k)
            task_id = "task-%s" % secrets.token_hex(6)
            self.tasks[task_id] = {"type": kind, "projectId": body.get("projectId", ""), "input": data,
                                   "modelType": body.get("modelType", ""),
                                   "estimatedDurationSec": body.get("estimatedDurationSec", 0),
                                   "polls": 0, "user": user, "resultFetches": 0}
            reply = {"taskId": task_id, "type": kind, "status": "queued", "estimatedCredits": 12.5, "priority": 1,
                     "createdAt": "2026-12-15T09:00:00Z"}
            if self.knobs.get("noTaskId"):
                del reply["taskId"]
        return ok(reply, status=201)

    def file_keys(self, data):
        for k, v in data.items():
            if k.endswith("_file_key") and isinstance(v, str):
                yield k, v
        for seg in data.get("segments") or []:
            if isinstance(seg, dict):
                yield "segments.ori_audio_file_key", seg.get("ori_audio_file_key", "")

    def status(self, task_id, ok, fail):
        with self.lock:
            task = self.tasks.get(task_id)
            if task is None:
                return fail(404, "TASK_NOT_FOUND", "任务不存在")
            task["polls"] += 1
            n = task["polls"]
            if n <= int(self.knobs.get("statusErrors", 0)):
                return fail(500, "INTERNAL", "status backend down")
            script = self.knobs.get("script") or DEFAULT_SCRIPT
            if self.knobs.get("unknownStatus"):
                script = [{"status": "weird", "progress": 5}]
            if self.knobs.get("neverEnds"):
                script = [s for s in script if s["status"] not in ("completed", "failed")] or \
                    [{"status": "processing", "progress": 1}]
            step = script[min(n - 1, len(script) - 1)]
        data = {"id": task_id, "status": step["status"], "progress": int(step.get("progress", 0)),
                "progressMsg": step.get("progressMsg", "")}
        for k in ("errorCode", "errorMessage"):
            if step.get(k):
                data[k] = step[k]
        return ok(data)

    def result(self, task_id, ok, fail):
        with self.lock:
            task = self.tasks.get(task_id)
            if task is None:
                return fail(404, "TASK_NOT_FOUND", "任务不存在")
            task["resultFetches"] += 1
            if task.get("output") is None:
                task["output"] = self.build_output(task)
            out = json.loads(json.dumps(task["output"]))
            if self.knobs.get("segmentsNotList") and "segments" in out:
                out["segments"] = {"not": "a list"}
            cost = self.knobs.get("creditsCost", 12.5)
        return ok({"taskId": task_id, "type": task["type"], "outputData": out, "creditsCost": cost,
                   "completedAt": "2026-12-15T09:01:00Z"})

    def download_urls(self, task_id, ok, fail):
        with self.lock:
            task = self.tasks.get(task_id)
            if task is None:
                return fail(404, "TASK_NOT_FOUND", "任务不存在")
            keys = task.get("outputKeys", [])
            files = [{"fileKey": k, "fileName": self.files[k]["name"], "downloadUrl": self.storage_url(k),
                      "expiresIn": 3600} for k in keys]
        return ok({"files": files})

    def storage_url(self, key):
        sig = secrets.token_hex(12)
        self.signatures[sig] = key
        return "http://127.0.0.1:%d/storage/%s?sig=%s" % (self.b.port, urllib.parse.quote(key, safe=""), sig)

    # ---- results ----

    def made(self, task, name, data):
        key = self.store(name, "output", data)
        task.setdefault("outputKeys", []).append(key)
        return key

    def line_id(self, i, original):
        if self.knobs.get("badIds"):
            return ["../escape", "a/b"][i % 2]
        return original

    def build_output(self, task):
        kind, data = task["type"], task["input"]
        if kind == "separation":
            return {"vocal_file_key": self.made(task, "vocals.wav", wav_bytes(1.0)),
                    "bgm_file_key": self.made(task, "bgm.wav", wav_bytes(1.0)),
                    "separation_backend": data.get("separation_backend", "")}
        if kind == "transcribe":
            segs = []
            for i, (start, end, text) in enumerate([(0.0, 1.2, "你好"), (1.2, 2.0, "世界"), (2.0, 3.5, "再见")]):
                segs.append({"id": self.line_id(i, "seg-%d" % (i + 1)), "start": start, "end": end, "text": text,
                             "speaker": "SPEAKER_00", "speaker_name": "",
                             "ori_audio_file_key": self.made(task, "%04d.wav" % i, wav_bytes(end - start)),
                             "ori_audio_duration": end - start})
            transcript = json.dumps({"segments": segs}, ensure_ascii=False).encode("utf-8")
            return {"segments": segs, "transcriptJsonFileKey": self.made(task, "transcript.json", transcript),
                    "translationJsonFileKey": self.made(task, "translation.json", b"[]")}
        if kind == "translate":
            segs = []
            for i, s in enumerate(data.get("segments") or []):
                seg = {"id": self.line_id(i, s.get("id", "")), "start": s.get("start", 0), "end": s.get("end", 0),
                       "text": s.get("text", ""), "translation": "译:" + s.get("text", ""),
                       "speaker": s.get("speaker", ""), "speaker_name": s.get("speaker_name", ""),
                       "is_bgm": s.get("is_bgm", False), "vocal_volume": 0.8}
                if s.get("ori_audio_file_key"):
                    seg["ori_audio_file_key"] = s["ori_audio_file_key"]
                segs.append(seg)
            tj = json.dumps(segs, ensure_ascii=False).encode("utf-8")
            return {"segments": segs, "translationJsonFileKey": self.made(task, "translation.json", tj)}
        if kind == "clone_all":
            segs = []
            for i, s in enumerate(data.get("segments") or []):
                if s.get("is_bgm"):
                    continue
                length = max(0.1, float(s.get("end", 0)) - float(s.get("start", 0)))
                key = self.made(task, "%s_clone.wav" % i, wav_bytes(length))
                segs.append({"id": self.line_id(i, s.get("id", "")), "start": s.get("start", 0),
                             "end": s.get("end", 0), "text": s.get("text", ""),
                             "translation": s.get("translation", ""), "clone_audio_file_id": "fid-%d" % i,
                             "clone_audio_file_key": key, "clone_audio_path": "/server/clone/%d.wav" % i,
                             "clone_audio_duration": length})
            tj = json.dumps(segs, ensure_ascii=False).encode("utf-8")
            return {"segments": segs, "translationJsonFileKey": self.made(task, "translation.json", tj)}
        if kind == "clone_one":
            target = data.get("target_id", "")
            length = max(0.1, float(data.get("end_time", 1)) - float(data.get("start_time", 0)))
            seg = {"id": target, "start": data.get("start_time", 0), "end": data.get("end_time", 0),
                   "text": data.get("text_original", ""), "translation": data.get("text_translated", ""),
                   "clone_audio_file_key": self.made(task, "one_clone.wav", wav_bytes(length)),
                   "clone_audio_duration": length}
            return {"segment": seg}
        if kind == "split_audio":
            segs = []
            for i, s in enumerate(data.get("seg_list") or []):
                sid = self.line_id(i, "%s_%d" % (data.get("segment_id", ""), i + 1))
                length = max(0.1, float(s.get("end", 0)) - float(s.get("start", 0)))
                segs.append({"id": sid, "start": s.get("start", 0), "end": s.get("end", 0), "text": s.get("text", ""),
                             "speaker": s.get("speaker", ""),
                             "ori_audio_file_key": self.made(task, "split_%d.wav" % i, wav_bytes(length)),
                             "ori_audio_path": "/server/split/%d.wav" % i})
            return {"segments": segs}
        if kind == "dh_clone":
            return {"output_audio_file_key": self.made(task, "dh.wav", wav_bytes(1.0))}
        if kind == "dh_transcribe":
            return {"text": "你好 世界", "subtitle_count": 2.9, "src_lang": data.get("src_lang", ""),
                    "segments": [{"start": 0, "end": 1, "text": "你好"}, {"start": 1, "end": 2, "text": "世界"}]}
        if kind == "lipsync":
            return {"result_video_file_key": self.made(task, "lipsync.mp4", mp4_bytes(1.0))}
        return {}

    # ---- plain transfers ----

    def authorized(self, h):
        user, err = self.b.caller({"headers": {"Authorization": [h.headers.get("Authorization", "")]}})
        return err

    def upload(self, server, h, stream, entry):
        err = self.authorized(h)
        if err:
            server.drain(stream)
            return err
        ctype = h.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/form-data; boundary="):
            server.drain(stream)
            return Fail(400, "BAD_FORM", "not a multipart form")
        boundary = ctype.split("boundary=", 1)[1].encode()
        parser = FormParser(boundary)
        while True:
            piece = stream.read_exact(1 << 20)
            if not piece:
                break
            parser.feed(piece)
        info = parser.finish()
        info["chunked"] = stream.chunked
        entry["upload"] = {k: v for k, v in info.items() if k != "data"}
        with self.lock:
            self.uploads.append(entry["upload"])
            fail = self.knobs.get("uploadFail")
        if not info.get("complete") or info.get("order")[:2] != ["file", "category"]:
            return Fail(400, "BAD_FORM", "form incomplete or out of order: %s" % info.get("order"))
        if fail == 500:
            return Fail(500, "INTERNAL", "storage down")
        if fail == "success-false":
            return Plain(200, {"success": False, "message": "存储空间不足"})
        with self.lock:
            key = self.store(info["filename"], info["fields"].get("category", ""), info.get("data"), info["size"],
                             info["sha256"])
        return Plain(200 if info["size"] % 2 else 201,
                     {"success": True, "data": {"fileId": "fid-" + key.split("/")[1], "fileKey": key,
                                                "fileName": info["filename"], "fileSize": info["size"],
                                                "mimeType": "application/octet-stream"}})

    def serve(self, server, h, key, entry):
        with self.lock:
            f = self.files.get(key)
            cut = key in (self.knobs.get("downloadCut") or [])
            missing = key in (self.knobs.get("download404") or [])
        if f is None or missing:
            return Plain(404, {"success": False, "message": "file not found"})
        data = f["data"]
        size = len(data) if data is not None else f["size"]
        zeros = bytes(1 << 20)  # a file too large to keep comes back as zeros of its size
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(size))
        h.end_headers()
        limit = size // 2 if cut else size
        view = memoryview(data) if data is not None else None
        pos = 0
        try:
            while pos < limit:
                n = min(limit - pos, 1 << 20)
                h.wfile.write(view[pos:pos + n] if view is not None else zeros[:n])
                pos += n
            h.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        if cut:
            server.drop(h)
        entry["status"] = 200
        entry["cut"] = cut
        return None


class Plain:
    def __init__(self, status, body):
        self.status = status
        self.body = body


def Fail(status, code, message):
    return Plain(status, {"success": False, "error": {"code": code, "message": message}})


class FormParser:
    """multipart/form-data read as it arrives: the file part is hashed (and kept when small)."""

    def __init__(self, boundary):
        self.delim = b"\r\n--" + boundary
        self.buf = b"--" + boundary[:0]
        self.first = b"--" + boundary
        self.state = "preamble"
        self.order = []
        self.fields = {}
        self.filename = ""
        self.size = 0
        self.sha = hashlib.sha256()
        self.keep = io.BytesIO()
        self.current = None
        self.complete = False
        self.buf = b""

    def feed(self, data):
        self.buf += data
        while True:
            if self.state == "preamble":
                i = self.buf.find(self.first)
                if i < 0:
                    return
                self.buf = self.buf[i + len(self.first):]
                self.state = "after-boundary"
            if self.state == "after-boundary":
                if len(self.buf) < 2:
                    return
                if self.buf[:2] == b"--":
                    self.complete = True
                    self.state = "done"
                    return
                if self.buf[:2] != b"\r\n":
                    self.state = "done"
                    return
                self.buf = self.buf[2:]
                self.state = "headers"
            if self.state == "headers":
                i = self.buf.find(b"\r\n\r\n")
                if i < 0:
                    return
                headers = self.buf[:i].decode("utf-8", "replace")
                self.buf = self.buf[i + 4:]
                name, filename = "", None
                for line in headers.split("\r\n"):
                    if line.lower().startswith("content-disposition:"):
                        for part in line.split(";")[1:]:
                            k, _, v = part.strip().partition("=")
                            v = v.strip('"')
                            if k == "name":
                                name = v
                            elif k == "filename":
                                filename = v
                self.order.append(name)
                self.current = (name, filename)
                if filename is not None:
                    self.filename = filename
                self.value = b""
                self.state = "body"
            if self.state == "body":
                i = self.buf.find(self.delim)
                if i < 0:
                    safe = len(self.buf) - len(self.delim)
                    if safe > 0:
                        self.take(self.buf[:safe])
                        self.buf = self.buf[safe:]
                    return
                self.take(self.buf[:i])
                self.buf = self.buf[i + len(self.delim):]
                name, filename = self.current
                if filename is None:
                    self.fields[name] = self.value.decode("utf-8", "replace")
                self.state = "after-boundary"
            if self.state == "done":
                return

    def take(self, piece):
        name, filename = self.current
        if filename is not None:
            self.size += len(piece)
            self.sha.update(piece)
            if self.size <= KEEP_LIMIT:
                self.keep.write(piece)
        else:
            self.value += piece

    def finish(self):
        return {"order": self.order, "fields": self.fields, "filename": self.filename, "size": self.size,
                "sha256": self.sha.hexdigest(), "complete": self.complete,
                "data": self.keep.getvalue() if self.size <= KEEP_LIMIT else None}
