#!/usr/bin/env python3
"""Stand-in of an OpenAI-compatible chat completions API (the DeepSeek chat API as the speaker-role
suggestions call it), Python 3 standard library only.

POST <any base>/chat/completions must carry "Authorization: Bearer <--key>" and a body with model,
two messages (system, user), temperature 0.2, max_tokens 8192 and stream false; anything else is
refused with 400 (401 for a wrong key). By default the answer names every speaker of the payload in
the user message ("角色<n>", confidence 0.9, one evidence sentence), wrapped in a json fence with a
sentence before it.

Knobs (POST /_standin/chat, unsigned): {"mode": "fenced" (default) | "bare" | "prose" | "reasoning"
| "error" | "echo-auth" | "garbage" | "empty" | "http500", "delay": seconds, "reply": text} where
"reply" replaces the content the modes wrap; {"clear": true} resets them.

Run by hand:  python3 tests/standins/chat_server.py --port 8089 --key sk-test
"""

import argparse
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL_PATH = "/_standin/chat"


class ChatServer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.knobs = {}

    def record(self, entry):
        if not self.args.record:
            return
        with self.lock:
            with open(self.args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def suggestions(self, user):
        """Speaker suggestions for the payload in the user prompt."""
        start = user.find("{")
        payload = json.loads(user[start:])
        speakers = []
        for i, s in enumerate(payload["speakers"], 1):
            first = next((d["text"] for d in payload["dialogue"] if d["speaker_id"] == s["speaker_id"]), "")
            speakers.append({"speaker_id": s["speaker_id"], "suggested_name": "角色%d" % i, "role": "配角",
                             "confidence": 0.9, "evidence": [first], "reason": "说话 %d 次" % s["utterance_count"]})
        return json.dumps({"speakers": speakers}, ensure_ascii=False)

    def check(self, headers, body):
        if headers.get("Authorization") != "Bearer " + self.args.key:
            return 401, {"error": {"message": "Authentication Fails (invalid api key)", "type": "auth"}}
        if (headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
            return 400, {"error": {"message": "Content-Type must be application/json"}}
        if not isinstance(body, dict):
            return 400, {"error": {"message": "body is not a JSON object"}}
        messages = body.get("messages")
        if (not isinstance(body.get("model"), str) or not body["model"] or not isinstance(messages, list)
                or len(messages) != 2 or messages[0].get("role") != "system" or messages[1].get("role") != "user"
                or body.get("temperature") != 0.2 or body.get("max_tokens") != 8192 or body.get("stream") is not False):
            return 400, {"error": {"message": "unexpected request body"}}
        return None

    def answer(self, headers, body):
        refused = self.check(headers, body)
        if refused:
            return refused
        with self.lock:
            knobs = dict(self.knobs)
        if knobs.get("delay"):
            time.sleep(float(knobs["delay"]))
        mode = knobs.get("mode", "fenced")
        content = knobs.get("reply") or self.suggestions(body["messages"][1]["content"])
        message = {"role": "assistant", "content": ""}
        if mode == "http500":
            return 500, {"error": {"message": "upstream overloaded"}}
        if mode == "echo-auth":
            return 401, {"error": {"message": "bad key"}, "received": headers.get("Authorization")}
        if mode == "error":
            return 200, {"error": {"message": "Insufficient Balance"}, "choices": []}
        if mode == "garbage":
            return 200, "this is not json"
        if mode == "empty":
            return 200, {"choices": [{"message": message}]}
        if mode == "reasoning":
            message["reasoning_content"] = "先分析称呼。结论：" + content + " 完毕。"
        elif mode == "bare":
            message["content"] = content
        elif mode == "prose":
            message["content"] = "根据对话分析，结果如下：\n" + content + "\n以上。"
        else:
            message["content"] = "```json\n" + content + "\n```"
        return 200, {"id": "chatcmpl-standin", "object": "chat.completion", "model": body["model"],
                     "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", help="append every request received to this JSON-lines file")
    p.add_argument("--key", default="sk-standin-key", help="the API key the requests must carry")
    args = p.parse_args()
    server = ChatServer(args)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def reply(self, status, body):
            data = (body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            try:
                body = json.loads(raw.decode("utf-8")) if raw else None
            except ValueError:
                body = None
            if path == CONTROL_PATH:
                with server.lock:
                    if isinstance(body, dict) and body.get("clear"):
                        server.knobs = {}
                    elif isinstance(body, dict):
                        server.knobs.update(body)
                self.reply(200, {"ok": True})
                return
            headers = {k: self.headers.get(k) for k in ("Authorization", "Content-Type") if self.headers.get(k)}
            if not path.endswith("/chat/completions"):
                status, answer = 404, {"error": {"message": "not found"}}
            else:
                status, answer = server.answer(headers, body)
            server.record({"method": "POST", "path": path, "query": {},
                           "headers": {"Content-Type": headers.get("Content-Type"),
                                       "authorized": headers.get("Authorization") == "Bearer " + args.key},
                           "body": body, "status": status})
            self.reply(status, answer)

    httpd = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    httpd.daemon_threads = True
    print("LISTENING %d" % httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever(poll_interval=0.1)
    finally:
        httpd.server_close()


if __name__ == "__main__":
    main()
