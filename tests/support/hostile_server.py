#!/usr/bin/env python3
"""An HTTPS server that misbehaves in one chosen way, for the client's regression tests.

Usage: hostile_server.py CERT KEY DIR MODE
  DIR/port         written once the server listens (127.0.0.1, a free port)
  DIR/requests     one line per request head read (the request line)
MODE is one of:
  json             200 with a small JSON body (for the certificate cases)
  tls_stall        accepts the connection and never starts TLS
  silence          reads the request and never answers
  drip             sends the answer's head one byte every 0.5 s
  endless_headers  a status line, then header lines without end
  bad_chunks       a chunked body whose first size is not hexadecimal
  short_body       a Content-Length above the body it sends
  redirect         302 to another path, with a body that is not JSON
  gzip             a gzip-encoded JSON body
  endless_body     200 with a body without end
Every connection is held at most HOLD seconds, and the server ends after MAX_CONNECTIONS.
"""
import gzip
import os
import socket
import ssl
import sys
import threading
import time

import loopback_tls

HOLD = 60.0
MAX_CONNECTIONS = 64
PIECE = b"0" * 65536

cert, key, folder, mode = sys.argv[1:5]
log_lock = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 1 << 20:
        chunk = conn.recv(65536)
        if not chunk:
            return b""
        data += chunk
    with log_lock:
        with open(os.path.join(folder, "requests"), "ab") as f:
            f.write(data.split(b"\r\n", 1)[0] + b"\n")
    return data


def hold(conn):
    """Waits until the client closes or HOLD passes, reading and dropping what it sends."""
    conn.settimeout(HOLD)
    try:
        while conn.recv(65536):
            pass
    except (OSError, socket.timeout):
        pass


def answer(conn):
    end = time.monotonic() + HOLD
    if mode == "json":
        body = b'{"ok":true}'
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    elif mode == "silence":
        hold(conn)
    elif mode == "drip":
        for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}":
            if time.monotonic() > end:
                break
            conn.sendall(bytes([byte]))
            time.sleep(0.5)
    elif mode == "endless_headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        n = 0
        while time.monotonic() < end:
            conn.sendall(b"X-Pad-%d: %s\r\n" % (n, b"a" * 1000))
            n += 1
    elif mode == "bad_chunks":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")
        hold(conn)
    elif mode == "short_body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{}")
    elif mode == "redirect":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved")
    elif mode == "gzip":
        body = gzip.compress(b'{"ok":true}')
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif mode == "endless_body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[")
        while time.monotonic() < end:
            conn.sendall(PIECE)


def serve(raw_conn, context):
    if mode == "tls_stall":
        hold(raw_conn)
        raw_conn.close()
        return
    try:
        raw_conn.settimeout(HOLD)
        conn = context.wrap_socket(raw_conn, server_side=True)
    except (ssl.SSLError, OSError):
        raw_conn.close()
        return
    try:
        if read_head(conn):
            answer(conn)
    except (ssl.SSLError, OSError):
        pass
    finally:
        loopback_tls.close_quietly(conn)


def main():
    context, listener = loopback_tls.listen(cert, key, folder, 16)
    threads = []
    for _ in range(MAX_CONNECTIONS):
        conn, _ = listener.accept()
        thread = threading.Thread(target=serve, args=(conn, context), daemon=True)
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join(HOLD)


main()
