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
  anything else: the file of that path under ROOT (200), else 404; a file
             named PATH.http beside it holds its own whole answer (status
             line and header included), sent as it stands.

With --tls CERT KEY it speaks TLS and ends every connection without
close_notify (the socket is closed under the TLS session).

With --drip SECONDS every answer goes out one byte at a time, SECONDS
apart, and once it has gone blanks follow in the same way: the connection
never ends of its own accord (a captive portal or a broken proxy), until
--drip-for SECONDS (default 60) have passed since the request.

With --relay PORT nothing is answered here: every connection is passed on
to 127.0.0.1:PORT (what the client sends at once, what comes back dripped
when --drip is given, from the first byte of the TLS handshake on).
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


FILE_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"


def under_root(path, root):
    """The real path that `path` names under ROOT, or None outside it."""
    rel = path.split("?", 1)[0].lstrip("/")
    full = os.path.realpath(os.path.join(root, rel))
    return full if root and full.startswith(os.path.realpath(root) + os.sep) else None


def root_file(path, root):
    """The file under ROOT that answers `path` after FILE_HEAD, or None."""
    if path in SCRIPTS or path.startswith("/status/"):
        return None
    full = under_root(path, root)
    return full if full and not os.path.isfile(full + ".http") and os.path.isfile(full) else None


def answer(path, root):
    if path in SCRIPTS:
        return SCRIPTS[path]
    if path.startswith("/status/"):
        code = path[len("/status/"):].split("?", 1)[0]
        return b"HTTP/1.0 " + code.encode() + b" X\r\n\r\nstatus " + code.encode()
    full = under_root(path, root)
    if full and os.path.isfile(full + ".http"):
        with open(full + ".http", "rb") as f:
            return f.read()
    if full and os.path.isfile(full):
        with open(full, "rb") as f:
            return FILE_HEAD + f.read()
    return b"HTTP/1.0 404 Not Found\r\n\r\nnot found"


def send_answer(conn, path, root):
    """Sends answer(path, root); a file under ROOT goes out as it is read, so
    that its first bytes leave at once however large it is (a client that
    reads a few kilobytes of it and waits a few seconds at most)."""
    full = root_file(path, root)
    if not full:
        conn.sendall(answer(path, root))
        return
    conn.sendall(FILE_HEAD)
    with open(full, "rb") as f:
        while piece := f.read(1 << 16):
            conn.sendall(piece)


def drip(conn, data, args):
    """Sends `data` and then blanks one byte per --drip seconds until
    --drip-for has passed or the client has gone."""
    until = time.monotonic() + args.drip_for
    i = 0
    while time.monotonic() < until:
        conn.sendall(data[i:i + 1] if i < len(data) else b" ")
        i += 1
        time.sleep(args.drip)


def relay(conn, args):
    up = socket.create_connection(("127.0.0.1", args.relay))

    def forward():
        try:
            while True:
                piece = conn.recv(4096)
                if not piece:
                    break
                up.sendall(piece)
        except OSError:
            pass

    threading.Thread(target=forward, daemon=True).start()
    until = time.monotonic() + args.drip_for
    try:
        while time.monotonic() < until:
            piece = up.recv(1 if args.drip else 4096)
            if not piece:
                break
            conn.sendall(piece)
            if args.drip:
                time.sleep(args.drip)
    finally:
        up.close()


def serve(conn, args):
    try:
        if args.relay:
            relay(conn, args)
            return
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
        # One temporary name per connection: connections run side by side.
        tmp = os.path.join(args.record, "last.req.%d.tmp" % threading.get_ident())
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(args.record, "last.req"))
        line = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        path = line[1] if len(line) > 1 else "/"
        if path == "/stall":
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\npartial")
            time.sleep(60)
            return
        if args.drip:
            drip(conn, answer(path, args.root), args)
        else:
            send_answer(conn, path, args.root)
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
    p.add_argument("--drip", type=float, default=0)
    p.add_argument("--drip-for", type=float, default=60)
    p.add_argument("--relay", type=int, default=0)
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
