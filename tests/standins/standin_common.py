"""Shared parts of the stand-in servers: the signing contract, the reply envelope, request
recording and the HTTP plumbing. Python 3 standard library only.

The signing constants are read from resources/local_ai/signing.json, the same file the
application embeds, so the client and the stand-ins can never disagree about them.
"""

import hashlib
import hmac
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNING_FILE = os.path.join(HERE, "..", "..", "resources", "local_ai", "signing.json")

# Paths that may be reached without a signature.
# Test control path of the stand-ins; not part of the real servers, so never signed.
CONTROL_PATH = "/_standin/canned"
# A stand-in's own control routes (its routes() entries under this prefix) are unsigned as well.
CONTROL_PREFIX = "/_standin/"

OPEN_PATHS = {"/docs", "/docs/oauth2-redirect", "/redoc", "/openapi.json", "/api/ready", "/api/health"}


def load_signing():
    with open(SIGNING_FILE, "r", encoding="utf-8") as f:
        return json.load(f)


SIGNING = load_signing()


def new_key_pool():
    alphabet = SIGNING["poolAlphabet"]
    return "".join(secrets.choice(alphabet) for _ in range(SIGNING["poolLength"]))


def extract_key(pool):
    """The signing key of a pool, or None when the pool is not of the agreed form."""
    pool = pool.strip()
    if len(pool) != SIGNING["poolLength"] or any(c not in SIGNING["poolAlphabet"] for c in pool):
        return None
    base = SIGNING["baseOffset"]
    data = pool.encode("ascii")
    return b"".join(data[base + n: base + 2 * n] for n in SIGNING["pieceLengths"])


def sign(key, client_id, timestamp):
    return hmac.new(key, (client_id + timestamp).encode("utf-8"), hashlib.sha256).hexdigest()


def write_profile(folder):
    """Writes a fresh key pool to <folder>/.profile (mode 0600) as the real server does at start."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, ".profile")
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(new_key_pool() + "\n")
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)
    return path


def read_key(profile_path):
    try:
        with open(profile_path, "r", encoding="ascii", errors="replace") as f:
            return extract_key(f.read())
    except OSError:
        return None


class Recorder:
    """Appends every request received to a JSON-lines file, for the tests to inspect."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def record(self, entry):
        if not self.path:
            return
        line = json.dumps(entry, ensure_ascii=False)
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line + "\n")


class BadRequest(Exception):
    """A request the real server would refuse: answered with HTTP 400 and the reason."""


class Reply:
    def __init__(self, status, body, close_after=False, drop=False):
        self.status = status
        self.body = body
        self.close_after = close_after
        self.drop = drop


def envelope(data=None, code=200, message="success", status=None, **extra):
    body = {"code": code, "message": message, "data": data}
    body.update(extra)
    return Reply(status if status is not None else 200, body)


def require(obj, key, kind=None):
    """Checks that a JSON object has `key` (of the given Python type or types) and returns it."""
    if not isinstance(obj, dict) or key not in obj:
        raise BadRequest("missing key %s" % key)
    value = obj[key]
    if kind is not None:
        # bool is an int in Python: keep flags and numbers apart.
        if kind in (int, float, (int, float)) and isinstance(value, bool):
            raise BadRequest("key %s has the wrong type" % key)
        if not isinstance(value, kind):
            raise BadRequest("key %s has the wrong type" % key)
    return value


NUMBER = (int, float)


class Server:
    """The HTTP side of a stand-in: signature checks, routing, recording and /api/stop."""

    def __init__(self, name, port, profile_path, recorder, routes, stale_window=None):
        self.name = name
        self.profile_path = profile_path
        self.recorder = recorder
        self.routes = routes  # (method, path) -> handler(request) -> Reply
        # Replies a test sets while the server runs (POST /_standin/canned): (method, path) -> Reply.
        self.canned = {}
        self.canned_lock = threading.Lock()
        self.stale_window = stale_window if stale_window is not None else SIGNING["maxClockSkewSeconds"]
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):  # keep test output quiet
                pass

            def do_GET(self):
                server.handle(self, "GET")

            def do_POST(self):
                server.handle(self, "POST")

            def do_HEAD(self):
                server.handle(self, "HEAD")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True

    @property
    def port(self):
        return self.httpd.server_address[1]

    def check_signature(self, req_headers, path):
        """None when the request may pass, else the refusal text."""
        client_id = req_headers.get("X-Client-Id")
        timestamp = req_headers.get("X-Timestamp")
        signature = req_headers.get("X-Sign")
        if client_id is None and timestamp is None and signature is None:
            return None if path in OPEN_PATHS or path.startswith(CONTROL_PREFIX) else "missing signature"
        if client_id != SIGNING["clientId"]:
            return "unknown client"
        if not timestamp or not timestamp.isdigit():
            return "bad timestamp"
        if abs(int(time.time()) - int(timestamp)) > self.stale_window:
            return "stale signature"
        key = read_key(self.profile_path)
        if key is None:
            return "server key unavailable"
        if not signature or not hmac.compare_digest(sign(key, client_id, timestamp), signature):
            return "bad signature"
        return None

    def handle(self, h, method):
        parsed = urllib.parse.urlsplit(h.path)
        path = parsed.path
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        length = int(h.headers.get("Content-Length") or 0)
        raw = h.rfile.read(length) if length > 0 else b""
        body = None
        if raw:
            try:
                body = json.loads(raw.decode("utf-8"))
            except ValueError:
                body = None
        headers = {k: h.headers.get(k) for k in
                   ("X-Client-Id", "X-Timestamp", "X-Sign", "X-Local-GPU-Workflow", "Content-Type")
                   if h.headers.get(k) is not None}
        entry = {"method": method, "path": path, "query": query, "headers": headers,
                 "body": body if body is not None else (raw.decode("utf-8", "replace") if raw else None)}

        if path == CONTROL_PATH and method == "POST":
            self.control(h, body)
            return

        refusal = self.check_signature(h.headers, path)
        if refusal is not None:
            entry["status"] = 401
            self.recorder.record(entry)
            self.send(h, Reply(401, {"code": 401, "message": refusal, "data": None}))
            return

        route_method = method if method != "HEAD" else "GET"
        with self.canned_lock:
            canned = self.canned.get((route_method, path))
        route = self.routes.get((route_method, path))
        if canned is not None:
            route = lambda request: canned  # noqa: E731
        if route is None:
            entry["status"] = 404
            self.recorder.record(entry)
            self.send(h, Reply(404, {"detail": "Not Found"}))
            return
        request = {"method": method, "path": path, "query": query, "headers": h.headers,
                   "body": body, "raw": raw}
        try:
            if method == "POST" and raw and body is None:
                raise BadRequest("body is not JSON")
            reply = route(request)
        except BadRequest as e:
            reply = Reply(400, {"code": 400, "message": str(e), "data": None})
        except Exception as e:  # a broken stand-in shows up as a 500 with the reason
            reply = Reply(500, {"code": 500, "message": "stand-in error: %r" % (e,), "data": None})
        entry["status"] = reply.status
        self.recorder.record(entry)
        if reply.drop:
            # Ends the connection without any answer: the client sees an interrupted exchange.
            try:
                h.connection.shutdown(2)
            except OSError:
                pass
            h.close_connection = True
            return
        self.send(h, reply)
        if reply.close_after:
            threading.Thread(target=self.httpd.shutdown, daemon=True).start()

    def control(self, h, body):
        """Test control: {"method", "path", "status", "body"} sets a canned reply; {"clear": true} drops all."""
        if not isinstance(body, dict):
            self.send(h, Reply(400, {"message": "control body must be an object"}))
            return
        with self.canned_lock:
            if body.get("clear"):
                self.canned.clear()
            else:
                text = body.get("body", "")
                if not isinstance(text, str):
                    text = json.dumps(text, ensure_ascii=False)
                self.canned[(body.get("method", "GET"), body["path"])] = Reply(int(body.get("status", 200)), text)
        self.send(h, Reply(200, {"ok": True}))

    def send(self, h, reply):
        if isinstance(reply.body, (bytes, bytearray)):
            data = bytes(reply.body)
        elif isinstance(reply.body, str):
            data = reply.body.encode("utf-8")
        else:
            data = json.dumps(reply.body, ensure_ascii=False).encode("utf-8")
        h.send_response(reply.status)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        if h.command != "HEAD":
            h.wfile.write(data)
        h.wfile.flush()

    def run(self):
        # The launcher waits for this line to learn the port.
        print("LISTENING %d" % self.port, flush=True)
        try:
            self.httpd.serve_forever(poll_interval=0.1)
        finally:
            self.httpd.server_close()
        print("STOPPED", flush=True)
        sys.stdout.flush()
