"""The server-status service's connectivity probes in the real window, against a local stand-in
of the maker's service and of the check endpoints: they are made by the program (the web view
would have its network process load TLS and the system's certificate store for them), in their
order: HEAD "/generate_204", and HEAD "/" only when the first got no answer within its time-out;
any answer, an error status included, counts as reachable."""

import http.server
import os
import threading
import unittest

from murmur_webdriver import Session, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]


class StandIn(http.server.ThreadingHTTPServer):
    """Health fails (so the page polls every 10 s); the first "/generate_204" never answers,
    the later ones answer 404; "/" answers 204. Every request is recorded."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.seen = []  # (method, path, user agent)
        self.changed = threading.Condition()
        self.release = threading.Event()

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"

    def record(self, handler) -> int:
        with self.changed:
            self.seen.append((handler.command, handler.path, handler.headers.get("User-Agent", "")))
            self.changed.notify_all()
            return sum(1 for m, p, _ in self.seen if (m, p) == ("HEAD", "/generate_204"))

    def wait(self, predicate) -> None:
        """Until the probes seen so far satisfy `predicate`, however long that takes (the
        suite's per-test limit ends a hang)."""
        with self.changed:
            self.changed.wait_for(lambda: predicate(self.probes()))

    def probes(self) -> list:
        return [p for m, p, _ in self.seen if m == "HEAD"]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass

    def answer(self, status: int) -> None:
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self) -> None:
        self.server.record(self)
        self.answer(503 if self.path == "/health" else 404)

    def do_HEAD(self) -> None:
        nth = self.server.record(self)
        if self.path == "/generate_204" and nth == 1:
            self.server.release.wait(30)  # no answer: the page gives up after its time-out
            return
        self.answer(404 if self.path == "/generate_204" else 204)


class ConnectivityProbes(unittest.TestCase):
    def test_probes_are_native_in_order_and_any_answer_counts(self):
        server = StandIn()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            with temp_home() as (_home, env):
                env["MURMURLINE_TEST_SERVICE_ORIGIN"] = server.origin
                # In the tests' network namespace only loopback is up: GIO's own monitor, which
                # takes the network as always there, keeps the web view from reporting the
                # machine offline (then no probe is made at all).
                env["GIO_USE_NETWORK_MONITOR"] = "base"
                with Session(BINARY, env=env):
                    # First check: the silent first endpoint is abandoned for the second.
                    server.wait(lambda p: p[:2] == ["/generate_204", "/"])
                    # Two checks later (10 s apart): each first probe's 404 was enough.
                    server.wait(lambda p: p.count("/generate_204") >= 3)
                    self.assertEqual(server.probes()[:4], ["/generate_204", "/", "/generate_204", "/generate_204"])
        finally:
            server.release.set()
            server.shutdown()
            server.server_close()
        agents = {agent for method, _, agent in server.seen if method == "HEAD"}
        self.assertTrue(agents)
        for agent in agents:
            self.assertNotIn("AppleWebKit", agent, "a probe came from the web view")


if __name__ == "__main__":
    unittest.main()
