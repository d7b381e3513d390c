#!/usr/bin/env python3
"""Stand-in of the digital-human lip-sync service for tests (Python 3 standard library).

It accepts the signature made with the key of the local AI server's .profile (read afresh on
every request, as the real service does), answers readiness, the model release, task progress
and stop, and accepts lip-sync renders as tasks that finish after --task-seconds.

A lip-sync submission is checked as the client must send it (content type, the GPU workflow
header, keys in order, real files) and its result is a real video written with FFmpeg into the
request's project_path. Tests steer the service through the unsigned control path
POST /_standin/lipsync (see LipSyncKnobs).

Run by hand:  python3 tests/standins/digital_human_server.py --port 11224 --profile /tmp/ai-server/.profile
"""

import argparse
import copy
import os
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin_common as sc  # noqa: E402
from standin_common import BadRequest, Reply, envelope, require  # noqa: E402


class DigitalHumanServer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.tasks = {}  # task id -> LipSyncTask
        self.released = 0
        self.knobs = LipSyncKnobs.defaults(args)
        self.failing_queries = 0

    def ready(self, request):
        ready = not self.args.not_ready
        body = {"code": 200, "message": "ready" if ready else "loading", "ready": ready}
        with self.lock:
            body["render_profile"] = self.knobs["render_profile"]
            if self.knobs["low_vram_supported"] is not None:
                body["low_vram_supported"] = self.knobs["low_vram_supported"]
        return Reply(200, body)

    def health(self, request):
        return Reply(200, {"status": "ok"})

    def stop(self, request):
        reply = envelope(None, message="服务正在停止")
        reply.close_after = True
        return reply

    def release(self, request):
        # The model hand-off sends ?force=true; the release after a whole-timeline render sends none.
        force = request["query"].get("force")
        if force not in (None, "true") or set(request["query"]) - {"force"}:
            raise BadRequest("release takes no query but force=true")
        with self.lock:
            self.released += 1
            confirmed = self.knobs["release_confirmed"]
        if not confirmed:
            return Reply(200, {"code": 200, "message": "worker busy", "released": False})
        return Reply(200, {"code": 200, "message": "released", "released": True})

    # ---- lip-sync renders ----------------------------------------------------------------------

    LIPSYNC_KEYS = ["project_path", "audio_path", "video_path", "fine_tune", "target_face_id"]

    def lipsync(self, request):
        headers = request["headers"]
        if headers.get("Content-Type") != "application/json":
            raise BadRequest("Content-Type must be application/json")
        if headers.get("X-Local-GPU-Workflow") is None:
            raise BadRequest("missing header X-Local-GPU-Workflow")
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("body must be a JSON object")
        keys = list(body.keys())
        if keys not in (self.LIPSYNC_KEYS, self.LIPSYNC_KEYS + ["low_vram"]):
            raise BadRequest("keys must be %s [low_vram], got %s" % (self.LIPSYNC_KEYS, keys))
        project = require(body, "project_path", str)
        audio = require(body, "audio_path", str)
        video = require(body, "video_path", str)
        require(body, "fine_tune", bool)
        require(body, "target_face_id", int)
        if "low_vram" in body and body["low_vram"] is not True:
            raise BadRequest("low_vram is sent only when true")
        if not os.path.isdir(project):
            raise BadRequest("project_path is not a folder: %s" % project)
        for key, path in (("audio_path", audio), ("video_path", video)):
            if not os.path.isfile(path) or os.path.getsize(path) == 0:
                raise BadRequest("%s is not a file: %s" % (key, path))
        with self.lock:
            knobs = copy.deepcopy(self.knobs)
        if knobs["submit_delay"]:
            # A service that takes its time (or never) to answer a submission.
            time.sleep(float(knobs["submit_delay"]))
        canned = knobs["lipsync_reply"]
        if canned is not None:
            return Reply(int(canned.get("status", 200)), canned.get("body", ""))
        task = LipSyncTask(uuid.uuid4().hex, body, knobs, self.current_knobs)
        with self.lock:
            self.tasks[task.id] = task
        task.start()
        return Reply(200, {"code": 0, "message": "accepted", "task_id": task.id, "status": "processing"})

    def current_knobs(self):
        with self.lock:
            return copy.deepcopy(self.knobs)

    def progress(self, request):
        task_id = request["query"].get("task_id")
        if not task_id:
            raise BadRequest("missing query task_id")
        with self.lock:
            if self.failing_queries > 0:
                self.failing_queries -= 1
                return Reply(500, {"code": 500, "message": "stand-in query failure"})
            task = self.tasks.get(task_id)
        if task is None:
            return Reply(404, {"code": 404, "message": "task not found", "status": "unknown"})
        return Reply(200, task.reply())

    def control_lipsync(self, request):
        """Test control: {"reset": true} restores every knob, {"restart": true} forgets every task
        (as a restarted service does), {"fail_queries": N} fails the next N progress queries with
        HTTP 500, and any knob name sets that knob."""
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("control body must be an object")
        with self.lock:
            if body.get("reset"):
                self.knobs = LipSyncKnobs.defaults(self.args)
            if body.get("restart"):
                self.tasks.clear()
            if "fail_queries" in body:
                self.failing_queries = int(body["fail_queries"])
            for key, value in body.items():
                if key in ("reset", "restart", "fail_queries"):
                    continue
                if key not in self.knobs:
                    raise BadRequest("unknown knob %s" % key)
                self.knobs[key] = value
            state = {"knobs": self.knobs, "tasks": len(self.tasks), "released": self.released}
        return Reply(200, state)

    def routes(self):
        return {
            ("GET", "/api/ready"): self.ready,
            ("GET", "/api/health"): self.health,
            ("POST", "/api/stop"): self.stop,
            ("POST", "/api/release"): self.release,
            ("POST", "/api/lipsync"): self.lipsync,
            ("GET", "/api/progress"): self.progress,
            ("POST", "/_standin/lipsync"): self.control_lipsync,
        }


class LipSyncKnobs:
    """What a test may change of the service's lip-sync behaviour (POST /_standin/lipsync)."""

    @staticmethod
    def defaults(args):
        return {
            "render_profile": "wenet-minus120-v1",  # reported by /api/ready
            "low_vram_supported": True,  # None: left out of /api/ready
            "task_seconds": args.task_seconds,  # a render runs at least this long
            "steps": 0,  # and answers at least this many progress queries before its final one
            "progress_values": [],  # progress of the replies before the final one (last repeated)
            "final_status": "completed",
            "final_message": "done",
            "final_progress": 100,
            "stall": False,  # the render never ends
            "frames_delta": 0,  # the result has this many frames more than the driver (-1, -2)
            "start_offset": 0.0,  # the result's first frame starts this late (seconds)
            "lipsync_reply": None,  # {"status", "body"}: answer submissions with this, making no task
            "release_confirmed": True,
            "submit_delay": 0,  # seconds a submission waits before it is answered
            "final_result_path": None,  # the final reply's result_path (None: the written result)
        }


class LipSyncTask:
    """One accepted render: the result video is written by FFmpeg on a thread of its own. The
    result's shape is fixed by the knobs at submission; how the task progresses follows the knobs
    as they are at each query, so a test can stall a task and let it go later."""

    def __init__(self, task_id, request, knobs, current_knobs):
        self.id = task_id
        self.request = request
        self.knobs = knobs
        self.current_knobs = current_knobs
        self.created = time.time()
        self.queries = 0
        self.lock = threading.Lock()
        self.done = False
        self.error = None
        self.result = os.path.join(request["project_path"], "dh-result-%s.mp4" % task_id)

    def start(self):
        threading.Thread(target=self.render, daemon=True).start()

    def render(self):
        try:
            make_result(self.request["video_path"], self.request["audio_path"], self.result,
                        self.knobs["frames_delta"], self.knobs["start_offset"])
        except Exception as e:  # reported as a failed render
            with self.lock:
                self.error = str(e)
        with self.lock:
            self.done = True

    def reply(self):
        k = self.current_knobs()
        with self.lock:
            self.queries += 1
            finished = (self.done and not k["stall"] and self.queries > k["steps"]
                        and time.time() >= self.created + float(k["task_seconds"]))
            error = self.error
            queries = self.queries
        if finished and error:
            return {"code": 200, "task_id": self.id, "status": "failed", "progress": 100, "message": error,
                    "result_path": ""}
        if finished:
            return {"code": 200, "task_id": self.id, "status": k["final_status"], "progress": k["final_progress"],
                    "message": k["final_message"],
                    "result_path": self.result if k["final_result_path"] is None else k["final_result_path"]}
        values = k["progress_values"]
        progress = values[min(queries, len(values)) - 1] if values else 50
        return {"code": 200, "task_id": self.id, "status": "processing", "progress": progress,
                "message": "rendering", "result_path": ""}


def probe_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=nb_frames",
                          "-of", "default=noprint_wrappers=1:nokey=1", path],
                         check=True, capture_output=True, text=True).stdout.strip()
    return int(out)


def make_result(video, audio, output, frames_delta, start_offset):
    """The driver video with the voice as its sound, as the real service hands it back: the picture
    copied, or cut by -frames_delta frames, its first frame moved by start_offset seconds."""
    args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", video, "-i", audio,
            "-map", "0:v:0", "-map", "1:a:0"]
    if frames_delta < 0:
        keep = probe_frames(video) + int(frames_delta)
        args += ["-vf", "trim=end_frame=%d,setpts=PTS-STARTPTS" % keep, "-c:v", "libx264", "-preset", "ultrafast"]
    else:
        args += ["-c:v", "copy"]
    args += ["-c:a", "aac"]
    if start_offset:
        args += ["-output_ts_offset", "%.6f" % start_offset]
    args.append(output)
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("ffmpeg failed: " + run.stderr.strip())


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=11224, help="0 picks a free port (announced on stdout)")
    p.add_argument("--profile", required=True, help="the local AI server's .profile whose key signs requests")
    p.add_argument("--record", help="append every request received to this JSON-lines file")
    p.add_argument("--not-ready", action="store_true", help="/api/ready answers ready false")
    p.add_argument("--task-seconds", type=float, default=1.0, help="how long an accepted render runs")
    args = p.parse_args()

    app = DigitalHumanServer(args)
    server = sc.Server("digital-human", args.port, args.profile, sc.Recorder(args.record), app.routes())
    server.run()


if __name__ == "__main__":
    main()
