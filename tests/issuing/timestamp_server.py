#!/usr/bin/env python3
"""A small RFC 3161 timestamp service on 127.0.0.1 for the tests: each POST of a DER query is
answered by `openssl ts -reply` with the TSA configuration given. Prints the port, then serves.

    timestamp_server.py CONFIG [--fail STATUS]
"""
import http.server
import subprocess
import sys
import tempfile


def main():
    config = sys.argv[1]
    fail_status = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--fail" else 0

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            query = self.rfile.read(length)
            if fail_status or self.headers.get("Content-Type") != "application/timestamp-query":
                self.send_response(fail_status or 415)
                self.send_header("Content-Type", "text/plain")
                self.end_headers()
                self.wfile.write(b"no")
                return
            with tempfile.NamedTemporaryFile(suffix=".tsq") as request:
                request.write(query)
                request.flush()
                answer = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", config, "-queryfile", request.name],
                    capture_output=True, check=False)
            self.send_response(200 if answer.returncode == 0 else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(answer.stdout)))
            self.end_headers()
            self.wfile.write(answer.stdout)

        def log_message(self, *arguments):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
