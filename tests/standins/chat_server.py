#!/usr/bin/env python3
"""Stand-in of an OpenAI-compatible chat completions API (the DeepSeek chat API as the speaker-role
suggestions call it, and the provider behind the agent LLM proxy), Python 3 standard library only.

Streaming (the agent): a request with "stream": true (model and messages required) gets server-sent
events: chat.completion.chunk objects with the scripted text pieces and tool-call deltas (the first
delta of a call carries id, type and name, the following ones pieces of its arguments), a last chunk
with finish_reason, then "data: [DONE]". Without a script the text is "你好，我是测试模型。" in three
pieces. POST <base>/models (any method reaches the proxy as POST) answers a model list.

Scripting (POST /_standin/chat, merged into the knobs):
  {"scripts": [turn, ...]}  each completion takes the next turn (the last one repeats), where a turn
      is {"text": ["piece", ...], "tool_calls": [{"id", "name", "arguments": ["piece", ...]}],
      "finish_reason": "stop" | "tool_calls"}; a non-streamed request gets the same turn as one
      message; "{n}" in a call's id becomes the completion's number (a never-ending tool loop);
  {"status": 401 | 429 | 500}  every completion is answered so, with a JSON error body;
  {"chunk_delay": seconds}     between events; {"count": n, "chunk_bytes": k} n text events of k
      bytes each (benchmarks); {"stamp": true} each event carries "stamp" (time.time_ns() as sent);
  {"stall_after": n}   after n events send nothing more until the client goes;
  {"hold_headers": true}  a streamed answer sends nothing, not even its headers, until the client goes;
  {"disconnect_after": n}  after n events close the connection without ending the body.
Every request is recorded with all of its headers ("allHeaders"); a streamed answer whose client went
away records {"event": "client_gone", "path", "events_sent"}.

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
import select
import socket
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
        self.turns = 0

    def next_turn(self, knobs):
        """The scripted turn of this completion: the scripts in order, the last one repeating. "{n}" in
        a tool call's id becomes the completion's number (1 for the first), so a repeating turn makes
        a model that never stops calling tools, each call with its own id."""
        scripts = knobs.get("scripts") or [{"text": ["你好，", "我是", "测试模型。"]}]
        with self.lock:
            index = min(self.turns, len(scripts) - 1)
            self.turns += 1
            number = self.turns
        turn = dict(scripts[index])
        if turn.get("tool_calls"):
            turn["tool_calls"] = [dict(c, id=str(c["id"]).replace("{n}", str(number))) if "id" in c else c
                                  for c in turn["tool_calls"]]
        return turn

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
                        server.turns = 0
                    elif isinstance(body, dict):
                        server.knobs.update(body)
                self.reply(200, {"ok": True})
                return
            headers = {k: self.headers.get(k) for k in ("Authorization", "Content-Type") if self.headers.get(k)}
            all_headers = {k: v for k, v in self.headers.items()}
            with server.lock:
                knobs = dict(server.knobs)
            agent = path.endswith("/models") or (isinstance(body, dict) and (body.get("stream") is True
                                                                               or knobs.get("scripts")))
            if agent:
                server.record({"method": "POST", "path": path, "query": {}, "allHeaders": all_headers,
                               "headers": {"Content-Type": headers.get("Content-Type"),
                                           "authorized": headers.get("Authorization") == "Bearer " + args.key},
                               "body": body})
                self.agent(path, headers, body, knobs)
                return
            if not path.endswith("/chat/completions"):
                status, answer = 404, {"error": {"message": "not found"}}
            else:
                status, answer = server.answer(headers, body)
            server.record({"method": "POST", "path": path, "query": {}, "allHeaders": all_headers,
                           "headers": {"Content-Type": headers.get("Content-Type"),
                                       "authorized": headers.get("Authorization") == "Bearer " + args.key},
                           "body": body, "status": status})
            self.reply(status, answer)

        # ---- the OpenAI-compatible agent side ----

        def agent(self, path, headers, body, knobs):
            if headers.get("Authorization") != "Bearer " + args.key:
                self.reply(401, {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error",
                                           "code": "invalid_api_key"}})
                return
            if path.endswith("/models"):
                self.reply(200, {"object": "list", "data": [{"id": "standin-model", "object": "model"}]})
                return
            if not path.endswith("/chat/completions"):
                self.reply(404, {"error": {"message": "not found"}})
                return
            if (not isinstance(body, dict) or not isinstance(body.get("model"), str)
                    or not isinstance(body.get("messages"), list)):
                self.reply(400, {"error": {"message": "model and messages are required"}})
                return
            status = knobs.get("status")
            if status:
                error = {"error": {"message": "status %d from the stand-in" % status, "code": status}}
                if status == 429:
                    self.send_response(429)
                    data = json.dumps(error).encode("utf-8")
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Retry-After", "1")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                self.reply(int(status), error)
                return
            turn = server.next_turn(knobs)
            if body.get("stream") is not True:
                message = {"role": "assistant", "content": "".join(turn.get("text") or [])}
                calls = [{"id": c.get("id", "call_%d" % i), "type": "function",
                          "function": {"name": c.get("name", ""), "arguments": "".join(c.get("arguments") or [])}}
                         for i, c in enumerate(turn.get("tool_calls") or [])]
                if calls:
                    message["tool_calls"] = calls
                self.reply(200, {"id": "chatcmpl-standin", "object": "chat.completion", "model": body["model"],
                                 "choices": [{"index": 0, "message": message,
                                              "finish_reason": turn.get("finish_reason") or
                                              ("tool_calls" if calls else "stop")}]})
                return
            if knobs.get("hold_headers"):
                while not self.client_gone():
                    time.sleep(0.02)
                self.close_connection = True
                server.record({"event": "client_gone", "path": path, "events_sent": 0})
                return
            self.stream(path, body["model"], turn, knobs)

        def client_gone(self):
            try:
                readable, _, _ = select.select([self.connection], [], [], 0)
                return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                return True

        def stream(self, path, model, turn, knobs):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            delay = float(knobs.get("chunk_delay") or 0)
            stall_after = knobs.get("stall_after")
            disconnect_after = knobs.get("disconnect_after")
            sent = 0

            def event(delta=None, finish=None, raw=None):
                nonlocal sent
                if raw is None:
                    chunk = {"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": int(time.time()),
                             "model": model, "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
                    if knobs.get("stamp"):
                        chunk["stamp"] = time.time_ns()
                    raw = json.dumps(chunk, ensure_ascii=False)
                data = ("data: " + raw + "\n\n").encode("utf-8")
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                self.wfile.flush()
                sent += 1

            events = []
            if knobs.get("count"):
                piece = "x" * int(knobs.get("chunk_bytes") or 8)
                events += [({"content": piece}, None)] * int(knobs["count"])
            else:
                first = True
                for piece in turn.get("text") or []:
                    delta = {"content": piece}
                    if first:
                        delta["role"] = "assistant"
                        first = False
                    events.append((delta, None))
                for i, call in enumerate(turn.get("tool_calls") or []):
                    events.append(({"tool_calls": [{"index": i, "id": call.get("id", "call_%d" % i), "type": "function",
                                                    "function": {"name": call.get("name", ""), "arguments": ""}}]},
                                   None))
                    for piece in call.get("arguments") or []:
                        events.append(({"tool_calls": [{"index": i, "function": {"arguments": piece}}]}, None))
            calls = turn.get("tool_calls") or []
            events.append(({}, turn.get("finish_reason") or ("tool_calls" if calls else "stop")))
            try:
                for delta, finish in events:
                    if stall_after is not None and sent >= int(stall_after):
                        while not self.client_gone():
                            time.sleep(0.02)
                        raise BrokenPipeError("client gone while stalled")
                    if disconnect_after is not None and sent >= int(disconnect_after):
                        self.connection.shutdown(socket.SHUT_RDWR)
                        self.close_connection = True
                        return
                    event(delta, finish)
                    if delay:
                        time.sleep(delay)
                event(raw="[DONE]")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, OSError):
                self.close_connection = True
                server.record({"event": "client_gone", "path": path, "events_sent": sent})

    httpd = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    httpd.daemon_threads = True
    print("LISTENING %d" % httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever(poll_interval=0.1)
    finally:
        httpd.server_close()


if __name__ == "__main__":
    main()
