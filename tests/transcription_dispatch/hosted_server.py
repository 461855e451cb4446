"""A local stand-in of the hosted transcription API (POST /v1/transcribe, multipart, bearer).

Usage: hosted_server.py PORT_FILE. Listens on 127.0.0.1 on a free port and writes the port
to PORT_FILE. The bearer key picks the behaviour:
  good     checks the request strictly and answers {"text": "heard <n> samples <boundary>"}
  empty    {"text": ""}            number  {"text": 5}         plain  200 text/plain
  latin1   500 with a Latin-1 body  teapot  599 (no reason phrase)  slow  answers after 5 s
  other    401 {"error": "invalid key"}
A request that breaks the protocol gets 400 with the reason as the body.
"""
import json
import re
import struct
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BOUNDARY = re.compile(r"^multipart/form-data; boundary=([0-9a-f]{16}(?:-[0-9a-f]{16}){3})$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def check(self, body):
        if self.path != "/v1/transcribe":
            return "path " + self.path
        if self.headers.get("Expect") is not None:
            return "Expect header sent"
        if self.headers.get("Accept") != "*/*":
            return "Accept " + str(self.headers.get("Accept"))
        m = BOUNDARY.match(self.headers.get("Content-Type", ""))
        if not m:
            return "content type " + self.headers.get("Content-Type", "")
        b = m.group(1).encode()
        head = (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                b"Content-Type: audio/wav\r\n\r\n")
        tail = b"\r\n--" + b + b"--\r\n"
        if not body.startswith(head) or not body.endswith(tail):
            return "multipart framing"
        wav = body[len(head):len(body) - len(tail)]
        if len(body) != 240 + len(wav):
            return "length"
        if wav[:4] != b"RIFF" or wav[8:12] != b"WAVE" or len(wav) < 68:
            return "not a wav"
        channels, rate = struct.unpack("<HI", wav[22:28])
        bits = struct.unpack("<H", wav[34:36])[0]
        if (channels, rate, bits) != (1, 16000, 32) or wav[64:68] != struct.pack("<I", len(wav) - 68):
            return "wav format"
        return "heard %d samples %s" % ((len(wav) - 68) // 4, m.group(1))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "-1"))
        body = self.rfile.read(length) if length >= 0 else b""
        auth = self.headers.get("Authorization", "")
        key = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        if key == "slow":
            time.sleep(5)
        if key == "good":
            result = self.check(body)
            if result.startswith("heard"):
                return self.reply(200, json.dumps({"text": result}))
            return self.reply(400, result, "text/plain")
        if key == "empty":
            return self.reply(200, json.dumps({"text": ""}))
        if key == "number":
            return self.reply(200, json.dumps({"text": 5}))
        if key == "plain":
            return self.reply(200, "hello", "text/plain")
        if key == "latin1":
            return self.reply(500, "caf\xe9".encode("latin-1"), "text/plain; charset=ISO-8859-1")
        if key == "teapot":
            return self.reply(599, "odd", "text/plain")
        return self.reply(401, json.dumps({"error": "invalid key"}))


def run():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    run()
