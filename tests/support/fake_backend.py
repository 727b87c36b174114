#!/usr/bin/env python3
"""Scriptable HTTPS backend for tests: raw request bytes recorded, scripted answers per path.

Usage: fake_backend.py CERT KEY DIR
  DIR/port            written once the server listens (127.0.0.1, a free port)
  DIR/routes.json     read for every request: {"/path": {"generation": 0, "answers": [{"status": 200,
                      "headers": [["K", "V"]], "body_hex": "...", "delay_ms": 0, "body_file": ""},
                      ...]}}; a path's answers are given in order, the last one repeated; a new
                      generation starts the path's answers again; a path without a route gets 404;
                      a non-empty body_file is sent in place of body_hex
  DIR/requests/N.raw  every request exactly as received (head and body), numbered from 0
  DIR/responder       when it exists, every request waits for DIR/answers/N.json: an answer in
                      the routes' form, or {"scripted": true} for the route's answer
"""
import json
import os
import ssl
import sys
import threading
import time

import loopback_tls

cert, key, folder = sys.argv[1], sys.argv[2], sys.argv[3]
requests = os.path.join(folder, "requests")
os.makedirs(requests, exist_ok=True)
counter = 0
counter_lock = threading.Lock()
answered = {}  # path -> [generation, answers given]
answered_lock = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def record(raw):
    global counter
    with counter_lock:
        number = counter
        counter += 1
    temporary = os.path.join(requests, "%d.tmp" % number)
    with open(temporary, "wb") as f:
        f.write(raw)
    os.rename(temporary, os.path.join(requests, "%d.raw" % number))
    return number


def responder_answer(number):
    """The test's answer to request N, or None to take the scripted one."""
    path = os.path.join(folder, "answers", "%d.json" % number)
    deadline = time.monotonic() + 60
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return {"status": 500, "headers": [], "body_hex": b"no answer from the test".hex()}
        time.sleep(0.005)
    with open(path) as f:
        answer = json.load(f)
    return None if answer.get("scripted") else answer


def answer_for(path):
    try:
        with open(os.path.join(folder, "routes.json")) as f:
            routes = json.load(f)
    except FileNotFoundError:
        routes = {}
    route = routes.get(path)
    if route is None or not route["answers"]:
        return {"status": 404, "headers": [], "body_hex": ""}
    with answered_lock:
        progress = answered.setdefault(path, [route["generation"], 0])
        if progress[0] != route["generation"]:
            progress[:] = [route["generation"], 0]
        index = min(progress[1], len(route["answers"]) - 1)
        progress[1] += 1
    return route["answers"][index]


def serve(raw_conn, context):
    try:
        conn = context.wrap_socket(raw_conn, server_side=True)
    except (ssl.SSLError, OSError):
        raw_conn.close()
        return
    try:
        raw = read_request(conn)
        if not raw:
            return
        # Looked for before the request is recorded (see FakeBackend::respond).
        responder = os.path.exists(os.path.join(folder, "responder"))
        number = record(raw)
        target = raw.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        answer = (responder and responder_answer(number)) or answer_for(target.split("?", 1)[0])
        time.sleep(answer.get("delay_ms", 0) / 1000.0)
        body_file = answer.get("body_file", "")
        body = b"" if body_file else bytes.fromhex(answer.get("body_hex", ""))
        length = os.path.getsize(body_file) if body_file else len(body)
        lines = ["HTTP/1.1 %d Scripted" % answer["status"]]
        lines += ["%s: %s" % (k, v) for k, v in answer.get("headers", [])]
        lines += ["Content-Length: %d" % length, "Connection: close", "", ""]
        conn.sendall("\r\n".join(lines).encode("latin-1") + body)
        if body_file:
            with open(body_file, "rb") as f:
                while True:
                    piece = f.read(1 << 20)
                    if not piece:
                        break
                    conn.sendall(piece)
    except (ssl.SSLError, OSError):
        pass
    finally:
        loopback_tls.close_quietly(conn)


def main():
    context, listener = loopback_tls.listen(cert, key, folder, 64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context), daemon=True).start()


main()
