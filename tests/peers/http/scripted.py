#!/usr/bin/env python3
"""A scripted raw HTTP server for the HTTP client's tests.

Listens on 127.0.0.1 with a free port and prints the port as its first
line. Every connection's request bytes (up to the empty line) are written to
RECORD_DIR/last.req before the answer. The path picks the answer:

  /full      status line, a header, the empty line, "hello", close
  /empty     "HTTP/1.1 200 OK", the empty line, close
  /three     3 bytes, close
  /nohead    status line and a header, no empty line, close
  /odd       a status line without a number
  /chunked   a chunked body, returned with its framing
  /short     Content-Length 100 with 5 bytes of body, close
  /redirect  302 with a Location and a body
  /stall     a status line and "partial", then silence without closing
  /status/N  status N with a body "status N"
  anything else: the file of that path under ROOT (200), else 404.

With --tls CERT KEY it speaks TLS and ends every connection without
close_notify (the socket is closed under the TLS session).
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time

SCRIPTS = {
    "/full": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello",
    "/empty": b"HTTP/1.1 200 OK\r\n\r\n",
    "/three": b"HTT",
    "/nohead": b"HTTP/1.0 200 OK\r\nX-Test: 1\r\n",
    "/odd": b"HTTP/1.0 OK fine\r\n\r\nbody",
    "/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "/short": b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nhello",
    "/redirect": b"HTTP/1.0 302 Found\r\nLocation: /full\r\n\r\nmoved",
}


def answer(path, root):
    if path in SCRIPTS:
        return SCRIPTS[path]
    if path.startswith("/status/"):
        code = path[len("/status/"):].split("?", 1)[0]
        return b"HTTP/1.0 " + code.encode() + b" X\r\n\r\nstatus " + code.encode()
    rel = path.split("?", 1)[0].lstrip("/")
    full = os.path.realpath(os.path.join(root, rel))
    if root and full.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(full):
        with open(full, "rb") as f:
            return b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + f.read()
    return b"HTTP/1.0 404 Not Found\r\n\r\nnot found"


def serve(conn, args):
    try:
        if args.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.tls[0], args.tls[1])
            conn = ctx.wrap_socket(conn, server_side=True)
        conn.settimeout(5)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(4096)
            if not piece:
                break
            data += piece
        with open(os.path.join(args.record, "last.req.tmp"), "wb") as f:
            f.write(data)
        os.replace(os.path.join(args.record, "last.req.tmp"), os.path.join(args.record, "last.req"))
        line = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        path = line[1] if len(line) > 1 else "/"
        if path == "/stall":
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\npartial")
            time.sleep(60)
            return
        conn.sendall(answer(path, args.root))
    except Exception as e:  # a client that gave up, a failed handshake
        print("scripted: " + repr(e), file=sys.stderr, flush=True)
    finally:
        if args.tls and isinstance(conn, ssl.SSLSocket):
            os.close(conn.detach())  # no close_notify
        else:
            conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--root", default="")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
