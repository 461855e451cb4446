"""A local HTTP server that records every request and answers by rules, standing in for the
remote services a test cannot reach (the analytics event API, the GitHub releases API).

Usage: capture_server.py PORT_FILE [ADDRESS [PORT [UID]]]. Listens on ADDRESS (default
127.0.0.1; "::" listens on IPv6 and, dual-stack, on IPv4 too) on PORT (default a free one) and
writes the port to PORT_FILE. With UID (when started as root) the listening socket is that
user's and the server runs as that user: another local user on the port. Control requests:
  POST /_control/rules  {"<path prefix>": {"status": 200, "body": "...", "delay": 0.0, "drop": false,
                          "reason": "..."}}  replaces the rules (longest matching prefix wins)
  GET  /_control/log    [{"method", "path", "headers" (lower-case names), "body"}] in arrival order
  POST /_control/reset  clears the log and the rules
Other requests are recorded and answered by their rule, else 200 with "{}".
"""
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
LOG = []
RULES = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, reason=None, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        if reason is not None:
            self.send_response_only(status, reason)
            self.send_header("Date", self.date_time_string())
        else:
            self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self):
        body = self.body()
        if self.path == "/_control/rules":
            with LOCK:
                RULES.clear()
                RULES.update(json.loads(body))
            return self.reply(200, "{}")
        if self.path == "/_control/reset":
            with LOCK:
                RULES.clear()
                LOG.clear()
            return self.reply(200, "{}")
        if self.path == "/_control/log":
            with LOCK:
                return self.reply(200, json.dumps(LOG))
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with LOCK:
            rule = None
            for prefix in sorted(RULES, key=len, reverse=True):
                if self.path.startswith(prefix):
                    rule = RULES[prefix]
                    break
        rule = rule or {}
        if rule.get("delay"):
            time.sleep(rule["delay"])
        with LOCK:
            LOG.append(entry)
        if rule.get("drop"):
            self.close_connection = True
            self.connection.close()
            return
        self.reply(rule.get("status", 200), rule.get("body", "{}"), rule.get("reason"))

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server6(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def main():
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    uid = int(sys.argv[4]) if len(sys.argv) > 4 else None
    import os
    if uid is not None:
        os.setresuid(uid, uid, 0)  # the socket takes the user it is made by
    server = (Server6 if ":" in address else ThreadingHTTPServer)((address, port), Handler)
    server.daemon_threads = True
    if uid is not None:
        os.seteuid(0)  # only to write the port file into the caller's folder
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    if uid is not None:
        os.setresuid(uid, uid, uid)
    server.serve_forever()


if __name__ == "__main__":
    main()
