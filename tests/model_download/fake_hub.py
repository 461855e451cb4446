#!/usr/bin/python3
"""A stand-in for the model hub on 127.0.0.1, for download tests and benchmarks.

Serves <root>/<account>/<name>/<path> at /<account>/<name>/resolve/main/<path>, honouring
"Range: bytes=N-" like the real hub, and misbehaves on request. Prints "PORT <n>" once
it listens. Control:
  POST /_control/rules   JSON {"<file path or *>": {rule...}}   replaces the rules
  GET  /_control/log     JSON list of {"repo", "path", "range", "cdn", "if_range"} per file request
  POST /_control/reset   clears rules and log
  POST /_control/release lets a body held by "pause_after" go on
Rule keys (all optional):
  status: int              answer this status with a short error page
  range: "honour" | "ignore" | "wrong_start" | "always_416"
  rate: int                bytes per second
  stall_after: int         send this many body bytes, then go silent until the client leaves
  pause_after: int         send this many body bytes, then wait for POST /_control/release
                           before sending the rest
  disconnect_after: int    send this many body bytes, then close the connection
  chunked: bool            chunked transfer encoding, no length
  lie_total: int           206 answers claim a total this many bytes larger than the file
  redirect: bool           302 to /_cdn/<same path>, served with the same rules
  digest: "right" | "wrong" | "none"
                           the SHA-256 the hub announces for the file (default "right"): as
                           the ETag of a direct answer, or as X-Linked-Etag (with X-Linked-Size)
                           on the redirect; "none" sends a git-style 40-digit ETag instead
  lie_size: int            X-Linked-Size claims this many bytes more than the file has
  corrupt: bool            the body has one byte changed (at the file's middle); every header
                           still describes the file as published
  close_delimited: bool    no Content-Length: the body ends when the connection closes
                           (with disconnect_after, a short body the client cannot tell apart)
  times: int               the rule holds for this many requests of the file, then it is
                           served plainly
  ignore_if_range: bool    Range is honoured whatever If-Range says (a resume of a changed
                           file then splices the two versions)
Like the real hub, a direct answer's ETag is the file's digest and the file store's (after a
redirect) is an MD5; a request with Range and If-Range gets the range only while If-Range
equals the ETag its answer carries, else the whole file with 200.
The tree API, GET /api/models/<account>/<name>/tree/main?recursive=true, lists the files and
folders under the repository's folder ({"type", "path", "size"}, files with "lfs": {"oid": their
SHA-256, "size"}, sorted by path). A rule under
"tree:<account>/<name>" changes the answer: {"status": int}, {"body": text} or
{"entries": [...]} (sent as given).
"""
import hashlib
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
LOCK = threading.Lock()
RULES = {}
LOG = []
RELEASE = threading.Event()


DIGESTS = {}


def digests(full):
    # Large files (the benchmarks') are hashed once; test files change within one timestamp
    # tick, so they are hashed at every request.
    st = os.stat(full)
    key = (full, st.st_mtime_ns, st.st_size) if st.st_size >= (64 << 20) else None
    with LOCK:
        if key in DIGESTS:
            return DIGESTS[key]
    hs = (hashlib.sha256(), hashlib.sha1(), hashlib.md5())
    with open(full, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            for h in hs:
                h.update(block)
    value = tuple(h.hexdigest() for h in hs)
    if key:
        with LOCK:
            DIGESTS[key] = value
    return value


def announced(full, rule):
    sha, sha1, _ = digests(full)
    mode = rule.get("digest", "right")
    if mode == "wrong":
        return hashlib.sha256(sha.encode()).hexdigest()
    if mode == "none":
        return sha1
    return sha


SERVED = {}


def rule_for(file_path):
    with LOCK:
        rule = dict(RULES.get(file_path, RULES.get("*", {})))
        SERVED[file_path] = SERVED.get(file_path, 0) + 1
        if "times" in rule and SERVED[file_path] > int(rule["times"]):
            return {}
        return rule


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length) if length else b""
        global RULES
        if self.path == "/_control/rules":
            with LOCK:
                RULES = json.loads(data or b"{}")
                SERVED.clear()
                RELEASE.clear()
            return self.reply(200, b"ok")
        if self.path == "/_control/release":
            RELEASE.set()
            return self.reply(200, b"ok")
        if self.path == "/_control/reset":
            with LOCK:
                RULES = {}
                LOG.clear()
                SERVED.clear()
                RELEASE.clear()
            return self.reply(200, b"ok")
        self.reply(404, b"no")

    def do_GET(self):
        if self.path == "/_control/log":
            with LOCK:
                body = json.dumps(LOG).encode()
            return self.reply(200, body, [("Content-Type", "application/json")])
        if self.path.startswith("/api/models/"):
            return self.tree()
        cdn = self.path.startswith("/_cdn/")
        path = self.path[len("/_cdn"):] if cdn else self.path
        marker = "/resolve/main/"
        if marker not in path:
            return self.reply(404, b"Not found")
        repo, file_path = path[1:].split(marker, 1)
        rule = rule_for(file_path)
        with LOCK:
            LOG.append({"repo": repo, "path": file_path, "range": self.headers.get("Range"), "cdn": cdn,
                        "if_range": self.headers.get("If-Range")})
        full = os.path.join(ROOT, repo, file_path)
        if rule.get("redirect") and not cdn:
            headers = [("Location", "/_cdn" + path)]
            if os.path.isfile(full) and "status" not in rule:
                size = os.path.getsize(full) + int(rule.get("lie_size", 0))
                headers += [("X-Linked-Etag", '"%s"' % announced(full, rule)), ("X-Linked-Size", str(size))]
            return self.reply(302, b"", headers)
        if "status" in rule:
            return self.reply(int(rule["status"]), b"Entry not found")
        if not os.path.isfile(full):
            return self.reply(404, b"Entry not found")
        size = os.path.getsize(full)
        etag = '"%s"' % (digests(full)[2] if cdn else announced(full, rule))
        start = 0
        mode = rule.get("range", "honour")
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        status = 200
        headers = [("ETag", etag)]
        if rng and if_range is not None and if_range != etag and not rule.get("ignore_if_range"):
            rng = None  # the file changed: the whole new file
        if rng and rng.startswith("bytes=") and rng.endswith("-") and mode != "ignore":
            start = int(rng[len("bytes="):-1])
            if mode == "always_416" or start >= size:
                return self.reply(416, b"", [("Content-Range", "bytes */%d" % size), ("ETag", etag)])
            if mode == "wrong_start":
                start = 0
            status = 206
            total = size + int(rule.get("lie_total", 0))
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, size - 1, total)))
        count = size - start
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        chunked = bool(rule.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif rule.get("close_delimited"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(count))
        self.end_headers()
        self.send_body(full, start, count, rule, chunked)

    def tree(self):
        path, _, query = self.path.partition("?")
        marker = "/tree/main"
        if not path.endswith(marker) or query != "recursive=true":
            return self.reply(400, b"bad tree request")
        repo = path[len("/api/models/"):-len(marker)]
        with LOCK:
            LOG.append({"path": "tree:" + repo, "range": None, "cdn": False})
            rule = dict(RULES.get("tree:" + repo, {}))
        if "status" in rule:
            return self.reply(int(rule["status"]), b'{"error":"Repository not found"}')
        if "body" in rule:
            return self.reply(200, rule["body"].encode(), [("Content-Type", "application/json")])
        if "entries" in rule:
            entries = rule["entries"]
        else:
            base = os.path.join(ROOT, repo)
            if not os.path.isdir(base):
                return self.reply(404, b'{"error":"Repository not found"}')
            entries = []
            for dirpath, dirnames, filenames in os.walk(base):
                for d in dirnames:
                    rel = os.path.relpath(os.path.join(dirpath, d), base)
                    entries.append({"type": "directory", "oid": "0", "size": 0, "path": rel})
                for f in filenames:
                    full = os.path.join(dirpath, f)
                    rel = os.path.relpath(full, base)
                    entry = {"type": "file", "oid": digests(full)[1], "size": os.path.getsize(full), "path": rel}
                    # Like a large-file-storage file of the real hub.
                    entry["lfs"] = {"oid": digests(full)[0], "size": entry["size"], "pointerSize": 134}
                    entries.append(entry)
            entries.sort(key=lambda e: e["path"])
        self.reply(200, json.dumps(entries).encode(), [("Content-Type", "application/json")])

    def send_body(self, full, start, count, rule, chunked):
        rate = rule.get("rate")
        pause = rule.get("pause_after")
        stall = rule.get("stall_after")
        cut = rule.get("disconnect_after")
        limit = count
        for v in (stall, cut):
            if v is not None:
                limit = min(limit, int(v))
        sock = self.connection
        with open(full, "rb") as f:
            middle = os.path.getsize(full) // 2 if rule.get("corrupt") else None
            if not (rate or chunked or pause is not None or middle is not None):
                sent = 0
                while sent < limit:
                    n = os.sendfile(sock.fileno(), f.fileno(), start + sent, limit - sent)
                    if n <= 0:
                        break
                    sent += n
            else:
                f.seek(start)
                sent = 0
                step = 65536 if not rate else max(1, int(rate) // 20)
                while sent < limit:
                    if pause is not None and sent == int(pause):
                        self.wfile.flush()
                        RELEASE.wait(60)
                    upto = limit if pause is None or sent >= int(pause) else min(limit, int(pause))
                    data = f.read(min(step, upto - sent))
                    if not data:
                        break
                    at = start + sent
                    if middle is not None and at <= middle < at + len(data):
                        i = middle - at
                        data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
                    if chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    else:
                        self.wfile.write(data)
                    sent += len(data)
                    if rate:
                        time.sleep(len(data) / float(rate))
        if stall is not None and sent < count:
            # Hold the connection open without sending until the client gives up.
            sock.settimeout(60)
            try:
                while sock.recv(1024):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if cut is not None and sent < count:
            self.close_connection = True
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = Server(("127.0.0.1", port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
