"""Stand-in for the Node.js distribution site, as the HTML renderer's runtime install uses it.

Serves /dist/v22.14.0/node-v22.14.0-linux-x64.tar.gz (the given node binary and the stand-in
npm-cli.js, packed in the official archive's layout) and /dist/v22.14.0/SHASUMS256.txt. Python 3
standard library only.

Knobs (--knob, repeatable): bad-digest, no-line, upper-digest (the list), no-length (the archive
without Content-Length), dotdot (an entry that climbs out of the folder), outward-link (a link
that points out of it), missing (404 for the archive).
"""

import argparse
import hashlib
import io
import json
import os
import sys
import tarfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSION = "22.14.0"
TOP = "node-v%s-linux-x64" % VERSION
ARCHIVE = TOP + ".tar.gz"
BASE = "/dist/v%s/" % VERSION


def add_file(tar, name, data, mode):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 1700000000
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    info.mtime = 1700000000
    tar.addfile(info)


def add_link(tar, name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    info.mtime = 1700000000
    tar.addfile(info)


def build_archive(node, npm_cli, knobs, cache):
    """The archive bytes; cached by input and knobs, since packing a real node binary takes time."""
    st = os.stat(node)
    key = hashlib.sha256(json.dumps([os.path.abspath(node), st.st_size, st.st_mtime, os.stat(npm_cli).st_mtime,
                                     sorted(k for k in knobs if k in ("dotdot", "outward-link"))])
                         .encode()).hexdigest()[:16]
    path = os.path.join(cache, "node-%s.tar.gz" % key) if cache else None
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            return f.read()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        for d in ("", "/bin", "/lib", "/lib/node_modules", "/lib/node_modules/npm", "/lib/node_modules/npm/bin"):
            add_dir(tar, TOP + d)
        with open(node, "rb") as f:
            add_file(tar, TOP + "/bin/node", f.read(), 0o755)
        with open(npm_cli, "rb") as f:
            add_file(tar, TOP + "/lib/node_modules/npm/bin/npm-cli.js", f.read(), 0o644)
        add_file(tar, TOP + "/lib/node_modules/npm/package.json", b'{"name":"npm","version":"10.9.2"}', 0o644)
        add_link(tar, TOP + "/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")
        add_file(tar, TOP + "/LICENSE", b"stand-in\n", 0o644)
        if "outward-link" in knobs:
            add_link(tar, TOP + "/lib/outside", "../../../..")
        if "dotdot" in knobs:
            add_file(tar, TOP + "/../../escaped.txt", b"should never be written\n", 0o644)
    data = buf.getvalue()
    if path:
        os.makedirs(cache, exist_ok=True)
        tmp = path + ".tmp%d" % os.getpid()
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    return data


def checksum_list(archive, knobs):
    digest = hashlib.sha256(archive).hexdigest()
    if "bad-digest" in knobs:
        digest = hashlib.sha256(b"something else").hexdigest()
    if "upper-digest" in knobs:
        digest = digest.upper()
    lines = ["%s  node-v%s-darwin-arm64.tar.gz" % ("0" * 64, VERSION),
             "%s  node-v%s-win-x64.zip" % ("1" * 64, VERSION)]
    if "no-line" not in knobs:
        lines.append("%s  %s" % (digest, ARCHIVE))
    lines.append("%s  node-v%s.tar.gz" % ("2" * 64, VERSION))
    return ("\n".join(lines) + "\n").encode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", default="")
    p.add_argument("--node", required=True)
    p.add_argument("--npm-cli", required=True)
    p.add_argument("--cache", default="")
    p.add_argument("--knob", action="append", default=[])
    a = p.parse_args()
    knobs = set(a.knob)
    archive = build_archive(a.node, a.npm_cli, knobs, a.cache)
    sums = checksum_list(archive, knobs)
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            if a.record:
                with lock, open(a.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
            if self.path == BASE + ARCHIVE and "missing" not in knobs:
                self.send_response(200)
                self.send_header("Content-Type", "application/gzip")
                if "no-length" not in knobs:
                    self.send_header("Content-Length", str(len(archive)))
                self.end_headers()
                self.wfile.write(archive)
            elif self.path == BASE + "SHASUMS256.txt":
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(sums)))
                self.end_headers()
                self.wfile.write(sums)
            else:
                body = b"not found\n"
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

    httpd = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    httpd.daemon_threads = True
    print("LISTENING %d" % httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
