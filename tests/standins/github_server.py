#!/usr/bin/env python3
"""Stand-in of the four GitHub services the skill packages reach (web, REST API, archive download,
raw content), each on a loopback port of its own, plus a fifth "unlisted" port that no client may
ever reach. Python 3 standard library only.

The repositories come from a fixture tree the test builds: <fixture>/<owner>/<repo>/<ref>/... (the
default branch is "main"). A commit id is the SHA-1 of a ref's files: resolving a ref freezes a copy
of its folder under <fixture>/<owner>/<repo>/<commit>/, so a commit keeps its files however the
test changes the branch afterwards (a push), and every route serves a commit id as a ref. Routes:
  API      GET /repos/<o>/<r>/contents[/<path>][?ref=<ref>]  directory listings and base64 files
           GET /repos/<o>/<r>/commits/<ref>  (Accept: application/vnd.github.sha) the commit id alone
           GET /repos/<o>/<r>/git/trees/<commit or ref>[?recursive=1]  the tree, as GitHub lists it
  web      GET /<o>/<r>/archive/<ref>.zip  302 to the archive port's /<o>/<r>/zip/<ref>
  archive  GET /<o>/<r>/zip/<ref>  a zip of the tree with top folder "<r>-<ref>/"
  raw      (only parsed by the client; answers 404)
Knobs (POST /_standin/github on the web port, merged; {"clear": true} resets):
  contents_status: the contents API answers this status (403 as GitHub's rate limit);
  api_status: every API route answers this status;
  tree_truncated: tree replies say GitHub truncated them;
  contents_oversize: contents replies padded past 512 KiB;
  redirect: "unlisted" sends the archive redirect to the unlisted port;
  archive_slow: seconds the archive body takes, sent in small pieces;
  craft: extra crafted entries in every archive: "dotdot", "backslash", "absolute", "link",
         "underdeclared" (a deflated 3 MiB entry declaring 10 bytes), "deep" (one file nested
         craft_depth folders deep, 20000 by default), "long" (one file whose path below the skill
         folder is 1025 bytes long); deep and long go under craft_under ("skills/writer").
Every request is recorded with the port's role ("service": web, api, archive, raw, unlisted).

Run by hand: python3 tests/standins/github_server.py --fixture DIR --ports-file ports.json
"""

import argparse
import base64
import hashlib
import io
import json
import os
import shutil
import struct
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL_PATH = "/_standin/github"


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.knobs = {}
        self.ports = {}

    def record(self, entry):
        if not self.args.record:
            return
        with self.lock:
            with open(self.args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def knob(self, name, default=None):
        with self.lock:
            return self.knobs.get(name, default)

    def tree(self, owner, repo, ref):
        root = os.path.join(self.args.fixture, owner, repo, ref or "main")
        return root if os.path.isdir(root) else None

    def origin(self, role):
        return "http://127.0.0.1:%d" % self.ports[role]


def commit_of(state, owner, repo, ref):
    """The commit id of a ref (or of a commit id), freezing the ref's files under it; None if unknown."""
    root = state.tree(owner, repo, ref)
    if not root:
        return None
    if is_commit(ref):
        return ref
    digest = hashlib.sha1()
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            files.append((os.path.relpath(full, root).replace(os.sep, "/"), full))
    for rel, full in sorted(files):
        with open(full, "rb") as f:
            data = f.read()
        digest.update(b"%s\0%d\0" % (rel.encode("utf-8"), len(data)) + data)
    commit = digest.hexdigest()
    with state.lock:
        frozen = os.path.join(state.args.fixture, owner, repo, commit)
        if not os.path.isdir(frozen):
            shutil.copytree(root, frozen + ".tmp", symlinks=True)
            os.replace(frozen + ".tmp", frozen)
    return commit


def is_commit(ref):
    return len(ref) == 40 and all(c in "0123456789abcdef" for c in ref)


def tree_entries(root, recursive):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        prefix = "" if rel_dir == "." else rel_dir + "/"
        for name in dirnames:
            out.append({"path": prefix + name, "mode": "040000", "type": "tree", "sha": "0" * 40})
        for name in sorted(filenames):
            size = os.path.getsize(os.path.join(dirpath, name))
            out.append({"path": prefix + name, "mode": "100644", "type": "blob", "sha": "0" * 40, "size": size})
        if not recursive:
            break
    out.sort(key=lambda e: e["path"])
    return out


def listing_item(rel, full):
    is_dir = os.path.isdir(full)
    return {"name": os.path.basename(rel), "path": rel, "type": "dir" if is_dir else "file",
            "size": 0 if is_dir else os.path.getsize(full), "sha": "0" * 40}


def build_zip(state, repo, ref, root):
    top = "%s-%s/" % (repo, ref)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(top, b"")
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, root)
            if rel_dir != ".":
                z.writestr(top + rel_dir.replace(os.sep, "/") + "/", b"")
            for name in sorted(filenames):
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                with open(os.path.join(dirpath, name), "rb") as f:
                    z.writestr(top + rel, f.read())
        craft = state.knob("craft")
        if craft == "dotdot":
            z.writestr(top + "skills/writer/../../../escape.txt", b"escaped")
        elif craft == "backslash":
            z.writestr(top + "skills/writer/..\\..\\..\\escape.txt", b"escaped")
        elif craft == "absolute":
            z.writestr("/" + top + "skills/writer//../../escape.txt", b"escaped")
        elif craft == "link":
            info = zipfile.ZipInfo(top + "skills/writer/link.md")
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, "/etc/passwd")
        elif craft == "underdeclared":
            z.writestr(top + "skills/writer/huge.txt", b"a" * (3 * 1024 * 1024))
        elif craft == "deep":
            under = state.knob("craft_under", "skills/writer")
            z.writestr(top + under + "/" + "d/" * int(state.knob("craft_depth", 20000)) + "deep.md", b"deep")
        elif craft == "long":
            under = state.knob("craft_under", "skills/writer")
            z.writestr(top + under + "/" + "/".join(["n" * 250] * 4) + "/" + "f" * 21, b"long")
    data = bytearray(buf.getvalue())
    if state.knob("craft") == "underdeclared":
        patch_size(data, (top + "skills/writer/huge.txt").encode(), 10)
    return bytes(data)


def patch_size(data, name, size):
    """Makes the entry `name` declare `size` uncompressed bytes in both of its headers."""
    pos = 0
    while True:
        pos = data.find(b"PK\x03\x04", pos)
        if pos < 0:
            break
        n = struct.unpack_from("<H", data, pos + 26)[0]
        if data[pos + 30: pos + 30 + n] == name:
            struct.pack_into("<I", data, pos + 22, size)
        pos += 4
    pos = 0
    while True:
        pos = data.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        n = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46: pos + 46 + n] == name:
            struct.pack_into("<I", data, pos + 24, size)
        pos += 4


def make_handler(state, role):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def send(self, status, body, content_type="application/json", headers=None):
            data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if role == "web" and self.path == CONTROL_PATH:
                body = json.loads(raw or b"{}")
                with state.lock:
                    if body.get("clear"):
                        state.knobs = {}
                    else:
                        state.knobs.update(body)
                self.send(200, {"ok": True})
                return
            self.send(405, {"message": "method not allowed"})

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = urllib.parse.unquote(url.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            state.record({"service": role, "method": "GET", "path": path, "query": query,
                          "headers": {k: v for k, v in self.headers.items()}})
            parts = [p for p in path.split("/") if p]
            api_status = state.knob("api_status") if role == "api" else None
            if api_status:
                self.send(int(api_status), {"message": "API rate limit exceeded"})
            elif role == "api" and len(parts) >= 4 and parts[0] == "repos" and parts[3] == "contents":
                self.contents(parts[1], parts[2], "/".join(parts[4:]), query.get("ref", ""))
            elif role == "api" and len(parts) == 5 and parts[0] == "repos" and parts[3] == "commits":
                commit = commit_of(state, parts[1], parts[2], "main" if parts[4] == "HEAD" else parts[4])
                if not commit:
                    self.send(422, {"message": "No commit found for SHA: " + parts[4]})
                elif self.headers.get("Accept") == "application/vnd.github.sha":
                    self.send(200, commit.encode("ascii"), "application/vnd.github.sha")
                else:
                    self.send(200, {"sha": commit})
            elif role == "api" and len(parts) == 6 and parts[0] == "repos" and parts[3:5] == ["git", "trees"]:
                self.git_tree(parts[1], parts[2], parts[5], query.get("recursive", "") not in ("", "0", "false"))
            elif role == "web" and len(parts) == 4 and parts[2] == "archive" and parts[3].endswith(".zip"):
                ref = parts[3][:-4]
                target = "unlisted" if state.knob("redirect") == "unlisted" else "archive"
                location = "%s/%s/%s/zip/%s" % (state.origin(target), parts[0], parts[1], urllib.parse.quote(ref))
                self.send(302, b"", "text/html", {"Location": location})
            elif role == "archive" and len(parts) == 4 and parts[2] == "zip":
                self.archive(parts[0], parts[1], parts[3])
            else:
                self.send(404, {"message": "Not Found"})

        def contents(self, owner, repo, rel, ref):
            status = state.knob("contents_status")
            if status:
                self.send(int(status), {"message": "API rate limit exceeded"})
                return
            root = state.tree(owner, repo, ref)
            full = os.path.join(root, rel) if root else None
            if not full or not os.path.exists(full):
                self.send(404, {"message": "Not Found"})
                return
            if os.path.isdir(full):
                names = sorted(os.listdir(full))
                body = [listing_item((rel + "/" if rel else "") + n, os.path.join(full, n)) for n in names]
            else:
                with open(full, "rb") as f:
                    data = f.read()
                encoded = base64.b64encode(data).decode("ascii")
                body = {"name": os.path.basename(rel), "path": rel, "type": "file", "size": len(data),
                        "encoding": "base64",
                        "content": "\n".join(encoded[i:i + 60] for i in range(0, len(encoded), 60)) + "\n"}
            text = json.dumps(body)
            if state.knob("contents_oversize"):
                text = text + " " * (512 * 1024 + 1)
            self.send(200, text.encode("utf-8"))

        def git_tree(self, owner, repo, ref, recursive):
            root = state.tree(owner, repo, ref)
            if not root:
                self.send(404, {"message": "Not Found"})
                return
            self.send(200, {"sha": "0" * 40, "url": "", "tree": tree_entries(root, recursive),
                            "truncated": bool(state.knob("tree_truncated"))})

        def archive(self, owner, repo, ref):
            ref = "main" if ref == "HEAD" else ref
            root = state.tree(owner, repo, ref)
            if not root:
                self.send(404, {"message": "Not Found"})
                return
            data = build_zip(state, repo, ref, root)
            slow = float(state.knob("archive_slow") or 0)
            if not slow:
                self.send(200, data, "application/zip")
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            step = max(1, len(data) // 20)
            try:
                for i in range(0, len(data), step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(slow / 20)
            except OSError:
                pass

    return Handler


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0, help="the web port (0 picks one); the others are always picked")
    p.add_argument("--record", help="append every request received to this JSON-lines file")
    p.add_argument("--fixture", required=True, help="<owner>/<repo>/<ref>/... trees")
    p.add_argument("--ports-file", required=True, help="where the five ports are written as JSON")
    args = p.parse_args()
    state = State(args)
    servers = []
    for role in ("web", "api", "archive", "raw", "unlisted"):
        httpd = ThreadingHTTPServer(("127.0.0.1", args.port if role == "web" else 0), make_handler(state, role))
        httpd.daemon_threads = True
        state.ports[role] = httpd.server_address[1]
        servers.append(httpd)
    with open(args.ports_file + ".tmp", "w", encoding="utf-8") as f:
        json.dump(state.ports, f)
    os.replace(args.ports_file + ".tmp", args.ports_file)
    for httpd in servers[1:]:
        threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    print("LISTENING %d" % state.ports["web"], flush=True)
    servers[0].serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()
