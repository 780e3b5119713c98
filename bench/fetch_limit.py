#!/usr/bin/env python3
"""The runner's peak resident memory when job fetch answers far exceed its
limit (256 MiB decoded): a small gzip answer inflating to 300 MB, then a
300 MB chunked body announcing no length. The real binary against a stand-in
server on loopback; VmHWM of `brindle start-runner` is read once both fetches
have failed and a third has found no job. A benchmark, not a test: it moves
600 MB over loopback.

    python3 bench/fetch_limit.py [build dir, default build]
"""
import gzip, http.server, os, socketserver, subprocess, sys, tempfile, threading, time

BIG = 300_000_000
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
bomb = gzip.compress(b"\0" * BIG, 1)
answers = ["bomb", "chunked"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        # The fetch carries a body: read it, or it would pass for the next request.
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        kind = answers.pop(0) if answers else None
        if kind == "bomb":
            self.send_response(200)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(bomb)))
            self.end_headers()
            self.wfile.write(bomb)
        elif kind == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b" " * (1 << 20)
            try:
                for _ in range(BIG >> 20):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Server(socketserver.ThreadingTCPServer):
    def handle_error(self, request, client_address):
        pass  # the runner hangs up on an answer past its limit: that is the point


server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d" % server.server_address[1]

with tempfile.TemporaryDirectory() as home:
    os.makedirs(home + "/.brindle")
    with open(home + "/.brindle/config.yaml", "w") as f:
        f.write("server-url: %s\nfetch_frequency: 1\njobhandler: python_venv\ntoken: t\n" % url)
    runner = subprocess.Popen([build + "/brindle", "start-runner"], cwd=home,
                              env={**os.environ, "HOME": home}, stderr=subprocess.PIPE, text=True)
    failed = 0
    for line in runner.stderr:
        failed += "exceeds the limit" in line
        if "No Jobs available." in line:
            break
    peak = 0
    with open("/proc/%d/status" % runner.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1]) * 1024
    runner.terminate()
    runner.wait()
server.shutdown()
print("fetches failed past the limit: %d of 2" % failed)
print("runner peak resident memory (VmHWM): %.0f MB (the answers: %d MB each)"
      % (peak / 1e6, BIG // 1_000_000))
sys.exit(0 if failed == 2 and peak < BIG else 1)
