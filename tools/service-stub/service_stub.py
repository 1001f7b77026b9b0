#!/usr/bin/env python3
"""A stand-in for the service's web host, for tests: HTTPS on loopback.

It answers every request with status 200 and the JSON object
{"nonce": <the request's nonce>, "result": "success"}, changed by the plan a
test writes to <state>/plan.json:

  {"answers": [answer, ...], "default": answer}

Requests take the answers in order, then the default. An answer may hold
  "status": the HTTP status (200),
  "reply":  members added to the JSON object (they replace the defaults),
  "nonce":  a nonce to send instead of the request's,
  "raw":    a text sent as it is instead of the JSON object,
  "hold":   a file name: the answer waits (up to 30 s) until the test has
            made <state>/<hold>,
  "pad":    a number of blanks sent before the JSON object, streamed (a
            long answer that this stub never holds),
  "unsized": true: no Content-Length; the answer ends when the connection
            closes.
A plan.json with a new text starts the answers over (tests add a member
"generation" that changes with every plan they write).

Every request is appended to <state>/received.jsonl as one JSON object:
method, path, query (name: value, decoded), raw_query, headers (names in
lower case) and body. It prints "ready" once it listens.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 1 << 20


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.plan_text = None
        self.taken = 0

    def next_answer(self):
        with self.lock:
            try:
                with open(os.path.join(self.folder, "plan.json")) as f:
                    text = f.read()
            except OSError:
                text = "{}"
            if text != self.plan_text:
                self.plan_text = text
                self.taken = 0
            try:
                plan = json.loads(text or "{}")
            except ValueError:
                plan = {}
            answers = plan.get("answers", [])
            if self.taken < len(answers):
                self.taken += 1
                return answers[self.taken - 1]
            return plan.get("default", {})

    def record(self, entry):
        with self.lock:
            with open(os.path.join(self.folder, "received.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def answer(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        body = b""
        length = self.headers.get("Content-Length")
        if length is not None:
            n = int(length)
            if n < 0 or n > MAX_BODY:
                self.send_error(413)
                return
            body = self.rfile.read(n)
        state = self.server.state
        state.record({
            "method": self.command,
            "path": url.path,
            "query": query,
            "raw_query": url.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })
        spec = state.next_answer()
        if "hold" in spec:
            release = os.path.join(state.folder, os.path.basename(str(spec["hold"])))
            for _ in range(300):
                if os.path.exists(release):
                    break
                time.sleep(0.1)
        status = int(spec.get("status", 200))
        if "raw" in spec:
            text = spec["raw"]
        else:
            reply = {"nonce": spec.get("nonce", query.get("nonce", "")), "result": "success"}
            reply.update(spec.get("reply", {}))
            text = json.dumps(reply)
        data = text.encode("utf-8")
        pad = int(spec.get("pad", 0))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if not spec.get("unsized"):
            self.send_header("Content-Length", str(pad + len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            blanks = b" " * 65536
            while pad > 0:
                n = min(pad, len(blanks))
                self.wfile.write(blanks[:n])
                pad -= n
            self.wfile.write(data)
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--state", required=True)
    args = p.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.state)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
