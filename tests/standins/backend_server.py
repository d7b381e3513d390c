"""Stand-in of the product's remote backend for tests: the account and credits API under /api/v1
behind the payload sealing, on plain HTTP on 127.0.0.1.

Every request under the base path must be sealed as the application seals it: the six protocol
headers, a metadata record that opens with the key derived from the request's ephemeral key and
matches the request line, no Authorization or Content-Type in the clear, a request id never seen
before, and a body (when there is one) sent chunked as sealed frames. Anything else is refused
with a plain 400 and recorded. Replies are sealed frames unless a test asks otherwise.

The key pair lives in backend_keys.json beside this file (its public key is in
backend_version.json, the version record of the application built for browser tests).

Test control (never sealed): POST /_standin/control with one of
  {"set": {knob: value, ...}}       knobs: expiresIn, heartbeat {status, body, plain}, refresh "fail",
                                    delays {path: seconds}, ping "plain404"|"plain200"|"sealed200"|"drop",
                                    drop (every API request dropped), loginNoToken
  {"expire": token | "*"}           access tokens answered with TOKEN_EXPIRED
  {"disable": user id or e-mail}    the account answers ACCOUNT_DISABLED
  {"clear": true}                   knobs and canned replies back to their defaults
POST /_standin/canned {method, path, status, body, plain, frames, times} sets a reply for a full
path (frames: bad-length-15, bad-length-65553, empty-first, truncated, cut-in-length, tamper,
wrong-label); GET /_standin/state gives the heartbeat counts per token.
GET /wechat/callback?code=&state= is the WeChat callback page: it posts
{type "wechat-oauth", code, state} to the window that framed it.

Releases and packages (see the block "releases and package downloads" below):
  GET <base>/release/check (sealed) answers from POST /_standin/release {component, hasUpdate,
  mustUpdate, latest, form "envelope"|"bare", status, body}; GET /packages/<name> (never sealed)
  serves what POST /_standin/package {name, path, etag, lastModified, contentType, throttle
  {chunk, delayMs, holdAfter}, ignoreRange, faults} registered, one fault of the list per request.
  GET <base>/resource/list (sealed) answers the catalogue set by POST /_standin/resources
  {form "envelope"|"data-items"|"items"|"bare", items, status, body}.

`--vector FILE` reads fixed client inputs as JSON and prints the sealed request
(headers and body) that the application must produce for them, byte for byte.
"""

import argparse
import base64
import json
import os
import secrets
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import standin_common as sc  # noqa: E402
import backend_cloud  # noqa: E402

INFO = b"TarvioAI backend payload v1"
FRAME_PLAIN = 65536
TAG = 16
MAX_FRAME = FRAME_PLAIN + TAG
PROTOCOL_HEADERS = ("X-QX-Protocol", "X-QX-Key-Id", "X-QX-Ephemeral-Key", "X-QX-Request-Id",
                    "X-QX-Timestamp", "X-QX-Meta")
CONTROL_PREFIX = "/_standin/"


# ---- the sealing scheme ----

def b64(data):
    return base64.b64encode(data).decode("ascii")


def b64url_raw(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def derive(shared, request_id_bytes):
    material = HKDF(algorithm=hashes.SHA256(), length=80, salt=request_id_bytes, info=INFO).derive(shared)
    return {"request_key": material[0:32], "response_key": material[32:64],
            "request_prefix": material[64:72], "response_prefix": material[72:80]}


def nonce(prefix, counter):
    return prefix + struct.pack(">I", counter)


def aad(direction, request_id, timestamp, method, uri, counter):
    return "\n".join(["1", direction, request_id, timestamp, method, uri, str(counter)]).encode("utf-8")


def go_json(value):
    """JSON as Go's encoder writes it: compact, keys as given, <, > and & escaped."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def seal_frames(key, prefix, direction, ctx, plaintext, chunk=FRAME_PLAIN):
    cipher = AESGCM(key)
    out = bytearray()
    counter = 1
    for i in range(0, len(plaintext), chunk):
        piece = plaintext[i:i + chunk]
        sealed = cipher.encrypt(nonce(prefix, counter),
                                piece, aad(direction, ctx["rid"], ctx["ts"], ctx["method"], ctx["uri"], counter))
        out += struct.pack(">I", len(sealed)) + sealed
        counter += 1
    return bytes(out)


class Refusal(Exception):
    """A request the real backend would refuse."""


class Sealing:
    def __init__(self, keys):
        self.key_id = keys["keyId"]
        self.private = X25519PrivateKey.from_private_bytes(base64.b64decode(keys["privateKey"]))

    def open_request(self, headers, method, target):
        for name in PROTOCOL_HEADERS:
            if headers.get(name) is None:
                raise Refusal("missing protocol header " + name)
        for name in ("Authorization", "Content-Type"):
            if headers.get(name) is not None:
                raise Refusal(name + " sent in the clear")
        if headers.get("X-QX-Protocol") != "1":
            raise Refusal("unknown protocol version")
        if headers.get("X-QX-Key-Id") != self.key_id:
            raise Refusal("unknown key id")
        rid = headers.get("X-QX-Request-Id")
        ts = headers.get("X-QX-Timestamp")
        if len(rid) != 22 or not ts.isdigit():
            raise Refusal("malformed request id or timestamp")
        try:
            ephemeral = base64.b64decode(headers.get("X-QX-Ephemeral-Key"), validate=True)
            rid_bytes = base64.urlsafe_b64decode(rid + "==")
            sealed_meta = base64.b64decode(headers.get("X-QX-Meta"), validate=True)
            shared = self.private.exchange(X25519PublicKey.from_public_bytes(ephemeral))
        except Exception as e:  # noqa: BLE001
            raise Refusal("protocol header does not decode: %s" % e)
        keys = derive(shared, rid_bytes)
        try:
            meta_text = AESGCM(keys["request_key"]).decrypt(
                nonce(keys["request_prefix"], 0), sealed_meta, aad("request-meta", rid, ts, method, target, 0))
        except Exception:  # noqa: BLE001
            raise Refusal("metadata does not open for this request line")
        meta = json.loads(meta_text.decode("utf-8"))
        if list(meta.keys()) != ["method", "requestUri", "headers", "contentLength"]:
            raise Refusal("metadata keys out of order: %r" % list(meta.keys()))
        if meta["method"] != method or meta["requestUri"] != target:
            raise Refusal("metadata does not match the request line")
        ctx = {"rid": rid, "ts": ts, "method": method, "uri": target, "keys": keys}
        return ctx, meta


class BodyStream:
    """The request body as sent: chunked (read chunk by chunk) or with a Content-Length."""

    def __init__(self, handler):
        self.rfile = handler.rfile
        self.chunked = "chunked" in (handler.headers.get("Transfer-Encoding") or "").lower()
        self.left = int(handler.headers.get("Content-Length") or 0) if not self.chunked else 0
        self.buffer = b""
        self.done = not self.chunked and self.left == 0
        self.any = not self.done

    def _fill(self):
        if self.done:
            return False
        if not self.chunked:
            data = self.rfile.read(min(self.left, 1 << 20))
            if not data:
                raise Refusal("body ended early")
            self.left -= len(data)
            self.done = self.left == 0
            self.buffer += data
            return True
        line = self.rfile.readline()
        size = int(line.split(b";")[0].strip() or b"0", 16)
        if size == 0:
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            self.done = True
            return False
        data = self.rfile.read(size)
        self.rfile.readline()
        self.buffer += data
        return True

    def read_exact(self, n):
        """n bytes, or fewer only at the end of the body."""
        while len(self.buffer) < n and self._fill():
            pass
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_all(self):
        while self._fill():
            pass
        out, self.buffer = self.buffer, b""
        return out


def open_frames(ctx, stream, sink):
    """Opens the sealed request frames, handing each plaintext to sink; returns the frame sizes."""
    cipher = AESGCM(ctx["keys"]["request_key"])
    counter = 1
    sizes = []
    while True:
        head = stream.read_exact(4)
        if not head:
            return sizes
        if len(head) < 4:
            raise Refusal("request body ends inside a frame length")
        length = struct.unpack(">I", head)[0]
        if length < TAG or length > MAX_FRAME:
            raise Refusal("request frame length %d out of range" % length)
        sealed = stream.read_exact(length)
        if len(sealed) < length:
            raise Refusal("request frame truncated")
        try:
            plain = cipher.decrypt(nonce(ctx["keys"]["request_prefix"], counter), sealed,
                                   aad("request-body", ctx["rid"], ctx["ts"], ctx["method"], ctx["uri"], counter))
        except Exception:  # noqa: BLE001
            raise Refusal("request frame %d does not open" % counter)
        sizes.append(len(plain))
        sink(plain)
        counter += 1


# ---- the backend's state ----

def ok(data, status=200):
    return Reply(status, {"success": True, "data": data})


def fail(status, code, message):
    return Reply(status, {"success": False, "error": {"statusCode": status, "code": code, "message": message,
                                                       "error": "stand-in"}})


class Reply:
    def __init__(self, status, body, plain=False, frames=None, drop=False, stream=None):
        self.status = status
        self.body = body
        self.plain = plain
        self.frames = frames
        self.drop = drop
        self.stream = stream  # (size) for generated download bodies


class Backend:
    def __init__(self, args):
        self.args = args
        self.base = args.base.rstrip("/")
        with open(args.keys, "r", encoding="utf-8") as f:
            self.sealing = Sealing(json.load(f))
        self.recorder = sc.Recorder(args.record)
        self.lock = threading.Lock()
        self.port = 0
        self.seen_ids = set()
        self.users = {}
        self.access = {}  # access token -> {"user": id, "expired": bool}
        self.refresh = {}  # refresh token -> user id
        self.states = set()
        self.heartbeats = {}
        self.orders = {}
        self.knobs = {}
        self.canned = {}
        self.releases = {}
        self.resources = {"form": "envelope", "items": []}
        self.release_packages = {}
        self.cloud = backend_cloud.Cloud(self)
        self.add_user("u-1", "user@example.com", "secret123", "测试用户")
        self.add_user("u-wechat", "", "", "微信用户")

    def add_user(self, uid, email, password, name):
        self.users[uid] = {"id": uid, "email": email, "password": password, "name": name, "role": "user",
                           "phone": "", "createdAt": "2026-01-02T03:04:05Z", "disabled": False}

    def user_record(self, uid):
        u = self.users[uid]
        rec = {"id": u["id"], "name": u["name"], "role": u["role"]}
        for key in ("email", "phone", "createdAt"):
            if u[key]:
                rec[key] = u[key]
        return rec

    def issue(self, uid):
        access = "at-" + secrets.token_urlsafe(18)
        refresh = "rt-" + secrets.token_urlsafe(18)
        self.access[access] = {"user": uid, "expired": False}
        self.refresh[refresh] = uid
        return {"accessToken": access, "refreshToken": refresh, "expiresIn": int(self.knobs.get("expiresIn", 7200))}

    def caller(self, req):
        """The signed-in user of a request, or the error reply for its token."""
        values = req["headers"].get("Authorization") or [""]
        auth = values[0]
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        entry = self.access.get(token)
        if entry is None:
            return None, fail(401, "TOKEN_INVALID", "登录凭证无效")
        if entry["expired"]:
            return None, fail(401, "TOKEN_EXPIRED", "登录已过期，请重新登录")
        if self.users[entry["user"]]["disabled"]:
            return None, fail(403, "ACCOUNT_DISABLED", "账号已被禁用，请联系客服")
        return entry["user"], None

    # ---- routes (paths relative to the base path) ----

    def routes(self):
        return {
            ("POST", "/auth/register"): self.register,
            ("POST", "/auth/login"): self.login,
            ("POST", "/auth/refresh"): self.refresh_tokens,
            ("POST", "/auth/wechat/qr"): self.wechat_qr,
            ("POST", "/auth/wechat/login"): self.wechat_login,
            ("GET", "/auth/me"): self.me,
            ("PUT", "/users/profile"): self.profile,
            ("GET", "/auth/heartbeat"): self.heartbeat,
            ("GET", "/credits/balance"): self.balance,
            ("GET", "/credits/config"): self.credit_config,
            ("GET", "/credits/estimate"): self.estimate,
            ("GET", "/credits/transactions"): self.transactions,
            ("GET", "/tasks"): self.tasks,
            ("GET", "/credits/packages"): self.packages,
            ("POST", "/credits/orders"): self.create_order,
            ("GET", "/credits/orders"): self.list_orders,
            ("GET", "/config/asr-providers"): self.asr_providers,
            ("GET", "/"): self.ping,
            ("POST", "/bench/upload"): self.bench_upload,
            ("GET", "/bench/download"): self.bench_download,
            ("GET", "/release/check"): self.release_check,
            ("GET", "/resource/list"): self.resource_list,
        }

    def register(self, req):
        body = req["body"] or {}
        email, password = body.get("email", ""), body.get("password", "")
        if not email or not password:
            return fail(400, "VALIDATION_ERROR", "邮箱和密码不能为空")
        if any(u["email"] == email for u in self.users.values()):
            return fail(409, "CONFLICT", "邮箱已被注册")
        uid = "u-%d" % (len(self.users) + 1)
        self.add_user(uid, email, password, body.get("name", ""))
        return ok(dict(user=self.user_record(uid), **self.issue(uid)), status=201)

    def login(self, req):
        body = req["body"] or {}
        for uid, u in self.users.items():
            if u["email"] and u["email"] == body.get("email") and u["password"] == body.get("password"):
                if self.knobs.get("loginNoToken"):
                    return ok({"user": self.user_record(uid)})
                return ok(dict(user=self.user_record(uid), **self.issue(uid)))
        return fail(401, "INVALID_CREDENTIALS", "邮箱或密码错误")

    def refresh_tokens(self, req):
        token = (req["body"] or {}).get("refreshToken", "")
        if self.knobs.get("refresh") == "fail" or token not in self.refresh:
            return fail(401, "TOKEN_INVALID", "刷新凭证无效")
        uid = self.refresh.pop(token)
        return ok(self.issue(uid))

    def wechat_qr(self, req):
        state = secrets.token_urlsafe(12)
        self.states.add(state)
        callback = "http://127.0.0.1:%d/wechat/callback" % self.port
        url = ("https://open.weixin.qq.com/connect/qrconnect?appid=wxstandin0001&redirect_uri=%s"
               "&response_type=code&scope=snsapi_login&state=%s#wechat_redirect"
               % (urllib.parse.quote(callback, safe=""), state))
        return ok({"state": state, "qrUrl": url, "expiresAt": "2099-01-01T00:00:00Z"})

    def wechat_login(self, req):
        body = req["body"] or {}
        if not body.get("code") or body.get("state") not in self.states:
            return fail(400, "INVALID_STATE", "微信登录状态无效")
        self.states.discard(body.get("state"))
        return ok({"user": self.user_record("u-wechat"), "tokens": self.issue("u-wechat")})

    def me(self, req):
        uid, err = self.caller(req)
        return err or ok(self.user_record(uid))

    def profile(self, req):
        uid, err = self.caller(req)
        if err:
            return err
        self.users[uid]["phone"] = (req["body"] or {}).get("phone", "")
        return ok(self.user_record(uid))

    def heartbeat(self, req):
        token = (req["headers"].get("Authorization") or [""])[0][len("Bearer "):]
        self.heartbeats[token] = self.heartbeats.get(token, 0) + 1
        override = self.knobs.get("heartbeat")
        if override:
            return Reply(int(override.get("status", 200)), override.get("body", ""), plain=bool(override.get("plain")))
        uid, err = self.caller(req)
        if err:
            return err
        return ok({"valid": True, "user": self.user_record(uid),
                   "serverTime": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())})

    def balance(self, req):
        _, err = self.caller(req)
        return err or ok({"balance": "12.5", "totalCharged": 100, "totalConsumed": "87.5"})

    def credit_config(self, req):
        return ok({"creditsPerMinute": "2", "modelMultipliers": {"qk-v01": 1, "qk-v02": "1.5"},
                   "taskTypeMultipliers": {"clone_all": 2}})

    def estimate(self, req):
        _, err = self.caller(req)
        if err:
            return err
        q = req["query"]
        if "durationSec" not in q:
            return fail(400, "VALIDATION_ERROR", "缺少 durationSec")
        return ok({"durationSec": int(q["durationSec"]), "modelType": q.get("modelType", ""),
                   "taskType": q.get("taskType", ""), "creditsPerMinute": 2, "multiplier": 0,
                   "modelMultiplier": "1.5", "taskMultiplier": 2, "estimatedCost": "6"})

    def transactions(self, req):
        _, err = self.caller(req)
        if err:
            return err
        q = req["query"]
        items = [{"id": "t-1", "type": "charge", "amount": "100", "balance": 100, "description": "充值",
                  "createdAt": "2026-01-01T00:00:00Z"},
                 {"id": "t-2", "type": "consume", "amount": -12.5, "balance": "87.5", "description": "配音",
                  "taskId": "task-1", "taskType": "clone_all", "createdAt": "2026-01-02T00:00:00Z"}]
        return ok({"items": items, "total": 2, "page": int(q.get("page", 0)), "limit": int(q.get("limit", 0))})

    def tasks(self, req):
        _, err = self.caller(req)
        if err:
            return err
        q = req["query"]
        items = [{"id": "task-1", "type": "clone_all", "status": "completed", "creditsCost": "12.5",
                  "inputData": {"segments": 3}, "createdAt": "2026-01-02T00:00:00Z"}]
        return ok({"items": items, "total": 1, "page": int(q.get("page", 0)), "limit": int(q.get("limit", 0))})

    def packages(self, req):
        return ok([{"id": "p-1", "name": "基础包", "credits": 100, "bonusCredits": 10, "totalCredits": 110,
                    "price": "9.9", "description": "入门"}])

    def create_order(self, req):
        _, err = self.caller(req)
        if err:
            return err
        body = req["body"] or {}
        if body.get("paymentMethod") != "alipay" or not body.get("packageId"):
            return fail(400, "VALIDATION_ERROR", "订单参数无效")
        order_id = "o/%d" % (len(self.orders) + 1)  # a "/" inside tests the path escaping
        self.orders[order_id] = {"id": order_id, "planName": "基础包", "credits": 100, "bonusCredits": 10,
                                 "amount": "9.9", "status": "pending", "paymentMethod": "alipay",
                                 "createdAt": "2026-01-03T00:00:00Z"}
        return ok({"orderId": order_id, "amount": 9.9, "status": "pending", "paymentMethod": "alipay",
                   "paymentUrl": "https://pay.example/" + order_id, "expiresAt": "2099-01-01T00:00:00Z",
                   "credits": 100, "bonusCredits": 10}, status=201)

    def list_orders(self, req):
        _, err = self.caller(req)
        return err or ok(list(self.orders.values()))

    def get_order(self, req, order_id):
        _, err = self.caller(req)
        if err:
            return err
        order = self.orders.get(order_id)
        return ok(order) if order else fail(404, "NOT_FOUND", "订单不存在")

    def asr_providers(self, req):
        return ok([{"id": "qk-a01", "name_zh": "千问识别", "name_en": "Qwen ASR"},
                   {"id": "qk-a02", "name_zh": "云端识别", "name_en": "Cloud ASR", "description_zh": "高精度"}])

    def ping(self, req):
        mode = self.knobs.get("ping", "plain404")
        if mode == "drop":
            return Reply(0, None, drop=True)
        if mode == "plain200":
            return Reply(200, {"status": "ok"}, plain=True)
        if mode == "sealed200":
            return Reply(200, {"status": "ok"})
        return Reply(404, {"message": "Not Found"}, plain=True)

    def bench_upload(self, req):
        return ok({"bytes": req["size"]})

    def bench_download(self, req):
        return Reply(200, None, stream=int(req["query"].get("size", "0")))

    # ---- releases and package downloads ----

    RELEASE_QUERY = ("arch", "channel", "component", "currentBuild", "currentVersion", "platform")

    def release_check(self, req):
        q = req["query"]
        missing = [k for k in self.RELEASE_QUERY if k not in q]
        if missing:
            return fail(400, "VALIDATION_ERROR", "缺少参数 " + ",".join(missing))
        if not q["currentBuild"].lstrip("-").isdigit():
            return fail(400, "VALIDATION_ERROR", "currentBuild 不是整数")
        entry = self.releases.get(q["component"])
        if entry is None:
            record = {"hasUpdate": False, "mustUpdate": False, "latest": None}
            return Reply(200, {"code": 0, "message": "ok", "data": record})
        if entry.get("status"):
            return Reply(int(entry["status"]), entry.get("body", ""))
        latest = entry.get("latest")
        if isinstance(latest, dict):
            # Anything else goes out as it was set: the client's decoding of bad replies is tested.
            latest = self.fill_release(dict(latest))
            latest.setdefault("component", q["component"])
        record = {"hasUpdate": bool(entry.get("hasUpdate", latest is not None)),
                  "mustUpdate": bool(entry.get("mustUpdate", False)), "latest": latest}
        if entry.get("form") == "bare":
            return Reply(200, record)
        return Reply(200, {"code": 0, "message": "ok", "data": record})

    def fill_release(self, latest):
        """A release naming a registered package gets its address, size and digest."""
        name = latest.pop("package", None)
        pkg = self.release_packages.get(name) if name else None
        if pkg is not None:
            latest.setdefault("downloadUrl", "http://127.0.0.1:%d/packages/%s" % (self.port, urllib.parse.quote(name)))
            latest.setdefault("fileSize", len(pkg["data"]))
            latest.setdefault("sha256", pkg["sha256"])
        return latest

    # ---- resource catalogue ----

    def resource_list(self, req):
        """The catalogue set by POST /_standin/resources {form, items, status, body}: form "envelope"
        ({success, data: list}), "data-items" ({data: {items}}), "items" ({items}) or "bare" (the list).
        An item naming a registered package ("package") gets its address, size and digest."""
        q = req["query"]
        missing = [k for k in ("arch", "platform") if k not in q]
        if missing:
            return fail(400, "VALIDATION_ERROR", "缺少参数 " + ",".join(missing))
        cat = self.resources
        if cat.get("status"):
            return Reply(int(cat["status"]), cat.get("body", ""))
        items = []
        for item in cat.get("items") or []:
            item = dict(item)
            name = item.pop("package", None)
            pkg = self.release_packages.get(name) if name else None
            if pkg is not None:
                item.setdefault("downloadUrl", "http://127.0.0.1:%d/packages/%s" % (self.port, urllib.parse.quote(name)))
                item.setdefault("fileSize", len(pkg["data"]))
                item.setdefault("sha256", pkg["sha256"])
            items.append(item)
        form = cat.get("form", "envelope")
        if form == "bare":
            return Reply(200, items)
        if form == "items":
            return Reply(200, {"items": items})
        if form == "data-items":
            return Reply(200, {"success": True, "data": {"items": items}})
        return Reply(200, {"success": True, "data": items})

    def register_package(self, body):
        import hashlib
        name = body["name"]
        if body.get("path"):
            import mmap
            with open(body["path"], "rb") as f:
                # Mapped, not read: benchmark packages are large.
                size = os.fstat(f.fileno()).st_size
                data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
        else:
            data = bytes((i * 7 + 3) % 251 for i in range(int(body.get("size", 0))))
        digest = hashlib.sha256(data).hexdigest()
        mtime = os.path.getmtime(body["path"]) if body.get("path") else time.time()
        self.release_packages[name] = {
            "data": data, "sha256": digest,
            "etag": body.get("etag", "strong"),
            "lastModified": body.get("lastModified", True),
            "modified": time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(mtime)),
            "contentType": body.get("contentType", "application/octet-stream"),
            "throttle": body.get("throttle"),
            "ignoreRange": bool(body.get("ignoreRange")),
            "faults": list(body.get("faults") or []),
            "served": 0,
        }
        return {"sha256": digest, "size": len(data)}


# ---- HTTP side ----

class Server:
    def __init__(self, backend, port):
        self.backend = backend
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Header and body go out as separate writes; without this each reply waits on a delayed ACK.
            disable_nagle_algorithm = True

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                server.handle(self, "GET")

            def do_POST(self):
                server.handle(self, "POST")

            def do_PUT(self):
                server.handle(self, "PUT")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        backend.port = self.httpd.server_address[1]

    # ---- dispatch ----

    def handle(self, h, method):
        b = self.backend
        target = h.path
        parsed = urllib.parse.urlsplit(target)
        path = parsed.path
        if path.startswith(CONTROL_PREFIX):
            self.control(h, method, path)
            return
        if path == "/wechat/callback":
            self.wechat_page(h, parsed)
            return
        if path.startswith("/packages/") and method == "GET":
            self.serve_package(h, urllib.parse.unquote(path[len("/packages/"):]))
            return
        if self.cloud_plain(h, method, path, parsed):
            return
        if not (path == b.base or path.startswith(b.base + "/")):
            self.send_plain(h, 404, {"message": "Not Found"})
            return
        entry = {"method": method, "path": path, "query": dict(urllib.parse.parse_qsl(parsed.query)),
                 "clearHeaders": sorted(h.headers.keys()), "sealed": False}
        with b.lock:
            drop = b.knobs.get("drop")
        if drop:
            self.drop(h)
            return
        try:
            if b.args.allow_plain and h.headers.get("X-QX-Protocol") is None:
                self.handle_plain(h, method, target, parsed, entry)
            else:
                self.handle_sealed(h, method, target, parsed, entry)
        except Refusal as e:
            entry["refused"] = str(e)
            entry["status"] = 400
            b.recorder.record(entry)
            h.close_connection = True
            self.send_plain(h, 400, {"message": "stand-in refused: %s" % e})

    def cloud_plain(self, h, method, path, parsed):
        """The file store's transfers, which travel unsealed (see backend_cloud.py)."""
        b = self.backend
        cloud = b.cloud
        entry = {"method": method, "path": path, "sealed": False, "clearHeaders": sorted(h.headers.keys())}
        if method == "GET" and path.startswith("/storage/"):
            key = urllib.parse.unquote(path[len("/storage/"):])
            sig = dict(urllib.parse.parse_qsl(parsed.query)).get("sig", "")
            with cloud.lock:
                valid = cloud.signatures.get(sig) == key and not cloud.knobs.get("storage404")
            entry["storage"] = key
            reply = cloud.serve(self, h, key, entry) if valid else backend_cloud.Plain(404, {"message": "expired"})
        elif h.headers.get("X-QX-Protocol") is not None:
            return False
        elif method == "POST" and path == b.base + "/files/upload":
            stream = BodyStream(h)
            reply = cloud.upload(self, h, stream, entry)
        elif method == "GET" and path.startswith(b.base + "/files/") and not path.endswith("/download-url"):
            key = urllib.parse.unquote(path[len(b.base + "/files/"):])
            entry["fileKey"] = key
            err = cloud.authorized(h)
            reply = backend_cloud.Plain(err.status, err.body) if err else cloud.serve(self, h, key, entry)
        else:
            return False
        if reply is not None:
            entry["status"] = reply.status
            b.recorder.record(entry)
            self.send_plain(h, reply.status, reply.body)
        else:
            b.recorder.record(entry)
        return True

    def drain(self, stream):
        while stream.read_exact(1 << 20):
            pass

    def handle_sealed(self, h, method, target, parsed, entry):
        b = self.backend
        ctx, meta = b.sealing.open_request(h.headers, method, target)
        entry["sealed"] = True
        entry["requestId"] = ctx["rid"]
        entry["meta"] = meta
        entry["headers"] = meta["headers"]
        with b.lock:
            if ctx["rid"] in b.seen_ids:
                raise Refusal("repeated request id")
            b.seen_ids.add(ctx["rid"])
        stream = BodyStream(h)
        entry["chunked"] = stream.chunked
        if stream.any and not stream.chunked:
            raise Refusal("sealed body not sent chunked")
        sub = parsed.path[len(b.base):] or "/"
        collect = sub != "/bench/upload"
        parts = []
        size = [0]

        def sink(plain):
            size[0] += len(plain)
            if collect:
                parts.append(plain)

        entry["frames"] = open_frames(ctx, stream, sink) if stream.any else []
        declared = meta["contentLength"]
        if declared >= 0 and declared != size[0]:
            raise Refusal("body of %d bytes but a declared length of %d" % (size[0], declared))
        raw = b"".join(parts)
        reply = self.route(method, parsed, sub, meta["headers"], raw, size[0], entry)
        self.respond(h, reply, ctx, entry)

    def handle_plain(self, h, method, target, parsed, entry):
        b = self.backend
        stream = BodyStream(h)
        size = 0
        while True:
            piece = stream.read_exact(1 << 20)
            if not piece:
                break
            size += len(piece)
        sub = parsed.path[len(b.base):] or "/"
        headers = {k: [v] for k, v in h.headers.items()}
        reply = self.route(method, parsed, sub, headers, b"", size, entry)
        self.respond(h, reply, None, entry)

    def route(self, method, parsed, sub, headers, raw, size, entry):
        b = self.backend
        body = None
        if raw:
            try:
                body = json.loads(raw.decode("utf-8"))
            except ValueError:
                body = raw.decode("utf-8", "replace")
        entry["body"] = body if sub != "/bench/upload" else {"bytes": size}
        req = {"method": method, "path": sub, "query": dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)),
               "headers": headers, "body": body, "size": size}
        with b.lock:
            delay = float((b.knobs.get("delays") or {}).get(sub, 0))
        if delay:
            time.sleep(delay)
        with b.lock:
            canned = b.canned.get((method, parsed.path))
            if canned is not None:
                if canned.get("times") is not None:
                    canned["times"] -= 1
                    if canned["times"] <= 0:
                        del b.canned[(method, parsed.path)]
                return Reply(canned["status"], canned["body"], plain=canned.get("plain", False),
                             frames=canned.get("frames"))
            handler = b.routes().get((method, sub))
            if handler is None:
                cloud = b.cloud.route(method, sub, req, ok, fail)
                if cloud is not None:
                    return cloud
            if handler is None and method == "GET" and sub.startswith("/credits/orders/"):
                order_id = urllib.parse.unquote(parsed.path[len(b.base) + len("/credits/orders/"):])
                return b.get_order(req, order_id)
            if handler is None:
                return fail(404, "NOT_FOUND", "接口不存在")
            return handler(req)

    # ---- replies ----

    def respond(self, h, reply, ctx, entry):
        b = self.backend
        entry["status"] = reply.status
        entry["replySealed"] = ctx is not None and not reply.plain and not reply.drop
        b.recorder.record(entry)
        if reply.drop:
            # Never answered, so never seen: the client's retry of the same sealed request on a
            # fresh connection is dropped too, instead of being refused as a replay.
            if ctx is not None:
                with b.lock:
                    b.seen_ids.discard(ctx["rid"])
            self.drop(h)
            return
        if reply.stream is not None:
            self.stream_download(h, reply.stream, ctx)
            return
        if isinstance(reply.body, (bytes, bytearray)):
            data = bytes(reply.body)
        elif isinstance(reply.body, str):
            data = reply.body.encode("utf-8")
        else:
            data = go_json(reply.body).encode("utf-8")
        if ctx is None or reply.plain:
            self.send_plain(h, reply.status, data)
            return
        keys = ctx["keys"]
        direction = "response-body"
        key, prefix = keys["response_key"], keys["response_prefix"]
        if reply.frames == "wrong-label":
            direction = "request-body"
        body = seal_frames(key, prefix, direction, ctx, data)
        mode = reply.frames
        if mode == "bad-length-15":
            body = struct.pack(">I", 15) + body[4:]
        elif mode == "bad-length-65553":
            body = struct.pack(">I", 65553) + body[4:]
        elif mode == "empty-first":
            empty = AESGCM(key).encrypt(nonce(prefix, 1), b"", aad(direction, ctx["rid"], ctx["ts"], ctx["method"],
                                                                     ctx["uri"], 1))
            rest = seal_frames_from(key, prefix, direction, ctx, data, first_counter=2)
            body = struct.pack(">I", len(empty)) + empty + rest
        elif mode == "truncated":
            body = body[:-5]
        elif mode == "cut-in-length":
            body = body + b"\x00\x00"
        elif mode == "tamper":
            body = body[:6] + bytes([body[6] ^ 1]) + body[7:]
        h.send_response(reply.status)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("X-QX-Encrypted", "1")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
        h.wfile.flush()

    def stream_download(self, h, size, ctx):
        frames = (size + FRAME_PLAIN - 1) // FRAME_PLAIN
        sealed = ctx is not None
        total = size + (frames * (TAG + 4) if sealed else 0)
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        if sealed:
            h.send_header("X-QX-Encrypted", "1")
        h.send_header("Content-Length", str(total))
        h.end_headers()
        piece = bytes(range(256)) * (FRAME_PLAIN // 256)
        cipher = AESGCM(ctx["keys"]["response_key"]) if sealed else None
        left = size
        counter = 1
        while left > 0:
            chunk = piece[:min(left, FRAME_PLAIN)]
            if sealed:
                out = cipher.encrypt(nonce(ctx["keys"]["response_prefix"], counter), chunk,
                                     aad("response-body", ctx["rid"], ctx["ts"], ctx["method"], ctx["uri"], counter))
                h.wfile.write(struct.pack(">I", len(out)) + out)
            else:
                h.wfile.write(chunk)
            left -= len(chunk)
            counter += 1
        h.wfile.flush()

    # ---- package downloads (never sealed) ----

    def serve_package(self, h, name):
        b = self.backend
        with b.lock:
            pkg = b.release_packages.get(name)
            fault = pkg["faults"].pop(0) if pkg and pkg["faults"] else None
            if pkg:
                pkg["served"] += 1
        entry = {"method": "GET", "path": "/packages/" + name, "package": name, "sealed": False,
                 "headers": {k: h.headers.get(k) for k in ("Range", "If-Range", "Accept-Encoding")
                             if h.headers.get(k) is not None}}
        if pkg is None:
            entry["status"] = 404
            b.recorder.record(entry)
            self.send_bytes(h, 404, b"not found", "text/plain")
            return
        data = pkg["data"]
        size = len(data)
        etag = '"%s"' % pkg["sha256"][:16]
        if pkg["etag"] == "weak":
            etag = "W/" + etag
        headers = {}
        if pkg["etag"] != "none":
            headers["ETag"] = etag
        if pkg["lastModified"]:
            headers["Last-Modified"] = pkg["modified"]
        kind = (fault or {}).get("kind")
        entry["fault"] = kind
        if kind == "status":
            if fault.get("retryAfter") is not None:
                headers["Retry-After"] = str(fault["retryAfter"])
            entry["status"] = int(fault["status"])
            b.recorder.record(entry)
            self.send_bytes(h, int(fault["status"]), (fault.get("body") or "error").encode("utf-8"),
                            fault.get("contentType", "text/plain"), headers)
            return
        if kind in ("html", "json"):
            text = b"<html><body>error</body></html>" if kind == "html" else b'{"error":"expired"}'
            entry["status"] = 200
            b.recorder.record(entry)
            self.send_bytes(h, 200, text, "text/html; charset=utf-8" if kind == "html" else "application/json", headers)
            return

        start = 0
        status = 200
        wanted = h.headers.get("Range")
        if wanted and not pkg["ignoreRange"] and kind != "ignoreRange":
            validator = h.headers.get("If-Range")
            fresh = validator is None or (not validator.startswith("W/") and validator == headers.get("ETag")) or \
                validator == headers.get("Last-Modified")
            if fresh and wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit():
                start = int(wanted[6:-1])
                if start >= size or kind == "range416":
                    entry["status"] = 416
                    b.recorder.record(entry)
                    self.send_bytes(h, 416, b"", "text/plain", {"Content-Range": "bytes */%d" % size})
                    return
                status = 206
        body = memoryview(data)[start:]
        if status == 206:
            first = start + 1 if kind == "badRange" else start
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, size - 1, size)
        length = len(body)
        if kind == "declaredLength":
            length = int(fault["length"])
            body = memoryview((bytes(body) + b"\0" * length)[:length])
        entry["status"] = status
        b.recorder.record(entry)
        try:
            h.send_response(status)
            h.send_header("Content-Type", pkg["contentType"])
            h.send_header("Content-Length", str(length))
            for k, v in headers.items():
                h.send_header(k, v)
            h.end_headers()
            throttle = pkg["throttle"] or {}
            chunk = int(throttle.get("chunk", 64 * 1024))
            delay = float(throttle.get("delayMs", 0)) / 1000.0
            limit = len(body)
            if kind in ("cut", "stall"):
                limit = min(limit, int(fault.get("after", 0)))
            # holdAfter: past that many bytes the download waits until the package is registered
            # again (or 10 minutes pass), so a test can act on a running download at its own pace.
            hold = throttle.get("holdAfter")
            pos = 0
            while pos < limit:
                piece = body[pos:min(limit, pos + chunk)]
                h.wfile.write(piece)
                h.wfile.flush()
                pos += len(piece)
                if delay:
                    time.sleep(delay)
                if hold is not None and pos >= int(hold):
                    hold = None
                    until = time.monotonic() + 600
                    while time.monotonic() < until:
                        with b.lock:
                            if b.release_packages.get(name) is not pkg:
                                break
                        time.sleep(0.1)
            if kind == "stall":
                time.sleep(float(fault.get("seconds", 30)))
            if kind in ("cut", "stall"):
                self.drop(h)
        except (BrokenPipeError, ConnectionResetError):
            h.close_connection = True

    def send_bytes(self, h, status, data, content_type, headers=None):
        h.send_response(status)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        if data:
            h.wfile.write(data)
        h.wfile.flush()

    def send_plain(self, h, status, body):
        data = body if isinstance(body, (bytes, bytearray)) else go_json(body).encode("utf-8")
        h.send_response(status)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)
        h.wfile.flush()

    def drop(self, h):
        try:
            h.connection.shutdown(2)
        except OSError:
            pass
        h.close_connection = True

    def wechat_page(self, h, parsed):
        q = dict(urllib.parse.parse_qsl(parsed.query))
        message = json.dumps({"type": "wechat-oauth", "code": q.get("code", ""), "state": q.get("state", "")})
        page = ("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>微信授权完成"
                "<script>(window.top || window.parent).postMessage(%s, \"*\");</script></body></html>"
                % message.replace("<", "\\u003c"))
        data = page.encode("utf-8")
        h.send_response(200)
        h.send_header("Content-Type", "text/html; charset=utf-8")
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    # ---- test control ----

    def control(self, h, method, path):
        b = self.backend
        raw = BodyStream(h).read_all()
        body = json.loads(raw.decode("utf-8")) if raw else {}
        if path == "/_standin/cloud":
            self.send_plain(h, 200, b.cloud.control(body))
            return
        with b.lock:
            if path == "/_standin/state":
                self.send_plain(h, 200, {"heartbeats": b.heartbeats, "users": list(b.users.keys())})
                return
            if path == "/_standin/release":
                if body.get("clear"):
                    b.releases.clear()
                else:
                    b.releases[body["component"]] = body
                self.send_plain(h, 200, {"ok": True})
                return
            if path == "/_standin/resources":
                b.resources = body
                self.send_plain(h, 200, {"ok": True})
                return
            if path == "/_standin/package":
                self.send_plain(h, 200, b.register_package(body))
                return
            if path == "/_standin/package-log":
                self.send_plain(h, 200, {"served": {k: v["served"] for k, v in b.release_packages.items()}})
                return
            if path == "/_standin/canned":
                if body.get("clear"):
                    b.canned.clear()
                else:
                    text = body.get("body", "")
                    b.canned[(body.get("method", "GET"), body["path"])] = {
                        "status": int(body.get("status", 200)), "body": text, "plain": bool(body.get("plain")),
                        "frames": body.get("frames"), "times": body.get("times")}
                self.send_plain(h, 200, {"ok": True})
                return
            if "set" in body:
                b.knobs.update(body["set"])
            if body.get("clear"):
                b.knobs.clear()
                b.canned.clear()
            if "expire" in body:
                for token, entry in b.access.items():
                    if body["expire"] in ("*", token):
                        entry["expired"] = True
            if "disable" in body:
                for u in b.users.values():
                    if body["disable"] in (u["id"], u["email"]):
                        u["disabled"] = True
        self.send_plain(h, 200, {"ok": True})

    def run(self):
        print("LISTENING %d" % self.httpd.server_address[1], flush=True)
        try:
            self.httpd.serve_forever(poll_interval=0.1)
        finally:
            self.httpd.server_close()


def seal_frames_from(key, prefix, direction, ctx, plaintext, first_counter):
    cipher = AESGCM(key)
    out = bytearray()
    counter = first_counter
    for i in range(0, len(plaintext), FRAME_PLAIN):
        piece = plaintext[i:i + FRAME_PLAIN]
        sealed = cipher.encrypt(nonce(prefix, counter), piece,
                                aad(direction, ctx["rid"], ctx["ts"], ctx["method"], ctx["uri"], counter))
        out += struct.pack(">I", len(sealed)) + sealed
        counter += 1
    return bytes(out)


# ---- the client side, for the fixed vector ----

def canonical_header(name):
    return "-".join(p[:1].upper() + p[1:].lower() for p in name.split("-"))


def vector(keys, spec):
    """The sealed form of one request for fixed inputs (ephemeral key, request id, clock)."""
    server_public = X25519PublicKey.from_public_bytes(base64.b64decode(keys["publicKey"]))
    eph = X25519PrivateKey.from_private_bytes(base64.b64decode(spec["ephemeralPrivate"]))
    from cryptography.hazmat.primitives import serialization
    eph_public = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    rid_bytes = base64.b64decode(spec["requestId"])
    rid = b64url_raw(rid_bytes)
    ts = str(spec["timestamp"])
    parsed = urllib.parse.urlsplit(spec["url"])
    uri = parsed.path or "/"
    if parsed.query:
        uri += "?" + parsed.query
    keys_ = derive(eph.exchange(server_public), rid_bytes)
    body = base64.b64decode(spec["body"]) if spec.get("body") else b""
    headers = {}
    for name, value in spec.get("headers", []):
        headers.setdefault(canonical_header(name), []).append(value)
    meta = {"method": spec["method"], "requestUri": uri,
            "headers": {k: headers[k] for k in sorted(headers)},
            "contentLength": len(body) if body else 0}
    if spec.get("streamed"):
        meta["contentLength"] = -1
    meta_text = go_json(meta).encode("utf-8")
    sealed_meta = AESGCM(keys_["request_key"]).encrypt(nonce(keys_["request_prefix"], 0), meta_text,
                                                       aad("request-meta", rid, ts, spec["method"], uri, 0))
    ctx = {"rid": rid, "ts": ts, "method": spec["method"], "uri": uri}
    frames = seal_frames(keys_["request_key"], keys_["request_prefix"], "request-body", ctx, body) if body else b""
    return {"headers": {"X-QX-Protocol": "1", "X-QX-Key-Id": keys["keyId"], "X-QX-Ephemeral-Key": b64(eph_public),
                        "X-QX-Request-Id": rid, "X-QX-Timestamp": ts, "X-QX-Meta": b64(sealed_meta)},
            "meta": meta_text.decode("utf-8"), "body": b64(frames)}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=11230, help="0 picks a free port (announced on stdout)")
    p.add_argument("--record", help="append every request received to this JSON-lines file")
    p.add_argument("--keys", default=os.path.join(HERE, "backend_keys.json"), help="the backend's key pair")
    p.add_argument("--base", default="/api/v1", help="base path of the API")
    p.add_argument("--allow-plain", action="store_true",
                   help="also answer unsealed API requests, unsealed (benchmarks of the plain path)")
    p.add_argument("--vector", metavar="FILE", help="print the sealed request for the inputs in FILE (- for stdin)")
    args = p.parse_args()
    if args.vector:
        with open(args.keys, "r", encoding="utf-8") as f:
            keys = json.load(f)
        if args.vector == "-":
            spec = json.load(sys.stdin)
        else:
            with open(args.vector, "r", encoding="utf-8") as f:
                spec = json.load(f)
        print(json.dumps(vector(keys, spec)))
        return
    Server(Backend(args), args.port).run()


if __name__ == "__main__":
    main()
