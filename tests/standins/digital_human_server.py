#!/usr/bin/env python3
"""Stand-in of the digital-human lip-sync service for tests (Python 3 standard library).

It accepts the signature made with the key of the local AI server's .profile (read afresh on
every request, as the real service does), answers readiness, the model release, task progress
and stop, and accepts lip-sync renders as tasks that finish after --task-seconds.

Run by hand:  python3 tests/standins/digital_human_server.py --port 11224 --profile /tmp/ai-server/.profile
"""

import argparse
import os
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
        self.tasks = {}  # task id -> finishing time
        self.released = 0

    def ready(self, request):
        ready = not self.args.not_ready
        return Reply(200, {"code": 200, "message": "ready" if ready else "loading", "ready": ready})

    def health(self, request):
        return Reply(200, {"status": "ok"})

    def stop(self, request):
        reply = envelope(None, message="服务正在停止")
        reply.close_after = True
        return reply

    def release(self, request):
        if request["query"].get("force") != "true":
            raise BadRequest("force=true required")
        with self.lock:
            self.released += 1
        return Reply(200, {"code": 200, "message": "released", "released": True})

    def lipsync(self, request):
        body = request["body"]
        if not isinstance(body, dict):
            raise BadRequest("body must be a JSON object")
        require(body, "project_path", str)
        task = uuid.uuid4().hex
        with self.lock:
            self.tasks[task] = time.time() + self.args.task_seconds
        return Reply(200, {"code": 200, "message": "accepted", "task_id": task, "status": "running"})

    def progress(self, request):
        task = request["query"].get("task_id")
        if not task:
            raise BadRequest("missing query task_id")
        with self.lock:
            finish = self.tasks.get(task)
        if finish is None:
            return Reply(404, {"code": 404, "message": "task not found", "status": "unknown"})
        done = time.time() >= finish
        return Reply(200, {"code": 200, "task_id": task, "status": "completed" if done else "running",
                           "progress": 100 if done else 50})

    def routes(self):
        return {
            ("GET", "/api/ready"): self.ready,
            ("GET", "/api/health"): self.health,
            ("POST", "/api/stop"): self.stop,
            ("POST", "/api/release"): self.release,
            ("POST", "/api/lipsync"): self.lipsync,
            ("GET", "/api/progress"): self.progress,
        }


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
