#!/usr/bin/python3
"""A hostile BitTorrent peer for end-to-end tests, plain sockets only.

It speaks a correct handshake for one torrent, claims every piece and then
misbehaves, recording what happened as JSON lines on stdout (flushed at once):

  Listener (--listen ADDR:PORT): every accepted connection gets our handshake,
  a full BITFIELD and an UNCHOKE; every REQUEST is answered with a PIECE of
  the requested size holding wrong bytes, or with --silent never answered at
  all (the requests and CANCELs are only counted).
    {"type":"listening","ip":A,"port":P}
    {"type":"announced","interval":N}         the tracker took our announce
    {"type":"announce_failed","message":"..."}
    {"type":"accepted","conn":N,"ip":A,"port":P,"t":T}
    {"type":"handshake","conn":N,"peer_id":"hex"}
    {"type":"refused","conn":N,"reason":"..."}  bad handshake from the remote
    {"type":"closed","conn":N,"by":"remote"|"local","requests":N,"bad_blocks":N,
     "cancels":N,"interested":B,"t":T}           T: time.time() of the close

  Probes (--probe MODE@SRC_ADDR, repeatable, with --target ADDR:PORT): a
  second kind of connection, dialled from SRC_ADDR to the client under test
  once the listener has seen its first handshake (or at once without a
  listener). After both handshakes and a full BITFIELD the probe sends
    oversized    a PIECE length prefix of 4 MiB (far above any block) and the
                 first 64 KiB of its body
    have-beyond  HAVE for the piece just past the last one
    control      nothing wrong: a keep-alive only
  then waits up to --probe-wait seconds for the remote to close.
    {"type":"probe","mode":M,"src":A,"connected":B,"handshake":B,
     "dropped":B,"after_ms":N,"error":"..."}
  dropped is true when the remote closed (EOF or reset) within the wait.

Exits on SIGTERM/SIGINT, when its parent goes away, or after --max-seconds.
"""
import argparse
import hashlib
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

PROTOCOL = b"\x13BitTorrent protocol"
CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED, HAVE, BITFIELD, REQUEST, PIECE, CANCEL = range(9)

_out_lock = threading.Lock()


def emit(obj):
    with _out_lock:
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()


# --- metainfo -----------------------------------------------------------------

def bdecode(data, i=0):
    """Returns (value, end). Byte strings stay bytes; dictionaries keep the raw
    span of their "info" entry under the key b"__info_span__"."""
    c = data[i:i + 1]
    if c == b"i":
        j = data.index(b"e", i)
        return int(data[i + 1:j]), j + 1
    if c == b"l":
        i += 1
        out = []
        while data[i:i + 1] != b"e":
            v, i = bdecode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        i += 1
        out = {}
        while data[i:i + 1] != b"e":
            k, i = bdecode(data, i)
            start = i
            v, i = bdecode(data, i)
            out[k] = v
            if k == b"info":
                out[b"__info_span__"] = (start, i)
        return out, i + 1
    j = data.index(b":", i)
    n = int(data[i:j])
    return data[j + 1:j + 1 + n], j + 1 + n


class Torrent:
    def __init__(self, path):
        with open(path, "rb") as f:
            raw = f.read()
        meta, _ = bdecode(raw)
        start, end = meta[b"__info_span__"]
        self.info_hash = hashlib.sha1(raw[start:end]).digest()
        info = meta[b"info"]
        self.piece_length = info[b"piece length"]
        self.num_pieces = len(info[b"pieces"]) // 20
        if b"files" in info:
            self.total = sum(f[b"length"] for f in info[b"files"])
        else:
            self.total = info[b"length"]

    def bitfield(self):
        n = self.num_pieces
        field = bytearray(b"\xff" * ((n + 7) // 8))
        if n % 8:
            field[-1] = (0xFF << (8 - n % 8)) & 0xFF  # spare bits stay clear
        return bytes(field)


# --- wire ---------------------------------------------------------------------

def message(msg_id, payload=b""):
    return struct.pack(">IB", 1 + len(payload), msg_id) + payload


def recv_exact(sock, n, deadline):
    buf = b""
    while len(buf) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        sock.settimeout(left)
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("closed by remote")
        buf += chunk
    return buf


def handshake(torrent, peer_id):
    return PROTOCOL + b"\0" * 8 + torrent.info_hash + peer_id


def read_handshake(sock, torrent, deadline):
    hs = recv_exact(sock, 68, deadline)
    if hs[:20] != PROTOCOL:
        raise ValueError("bad protocol string")
    if hs[28:48] != torrent.info_hash:
        raise ValueError("another torrent")
    return hs[48:68]


class Stop:
    now = False


def serve(conn_no, sock, addr, torrent, peer_id, first_handshake, silent):
    """One accepted connection: claim everything, answer requests with junk
    (or, silent, not at all)."""
    requests = bad_blocks = cancels = 0
    interested = False
    by = "local"
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        remote_id = read_handshake(sock, torrent, time.monotonic() + 10)
        sock.sendall(handshake(torrent, peer_id))
        emit({"type": "handshake", "conn": conn_no, "peer_id": remote_id.hex()})
        first_handshake.set()
        sock.sendall(message(BITFIELD, torrent.bitfield()) + message(UNCHOKE))
        junk_seed = 0
        while not Stop.now:
            r, _, _ = select.select([sock], [], [], 0.5)
            if not r:
                continue
            header = recv_exact(sock, 4, time.monotonic() + 10)
            (length,) = struct.unpack(">I", header)
            if length == 0:
                continue
            if length > 1 << 20:
                raise ValueError("message of %d bytes" % length)
            body = recv_exact(sock, length, time.monotonic() + 10)
            msg_id = body[0]
            if msg_id == INTERESTED:
                interested = True
            elif msg_id == NOT_INTERESTED:
                interested = False
            elif msg_id == CANCEL and length == 13:
                cancels += 1
            elif msg_id == REQUEST and length == 13:
                index, begin, size = struct.unpack(">III", body[1:13])
                requests += 1
                if size > 1 << 17 or silent:
                    continue
                # Bytes that never match the real data: a counter pattern that
                # changes with every block.
                junk_seed += 1
                block = bytes((junk_seed + k) & 0xFF for k in range(256)) * (size // 256 + 1)
                sock.sendall(message(PIECE, struct.pack(">II", index, begin) + block[:size]))
                bad_blocks += 1
    except EOFError:
        by = "remote"
    except ConnectionError:
        by = "remote"
    except (ValueError, TimeoutError, OSError) as e:
        emit({"type": "refused", "conn": conn_no, "reason": str(e)})
    finally:
        sock.close()
        emit({"type": "closed", "conn": conn_no, "by": by, "requests": requests,
              "bad_blocks": bad_blocks, "cancels": cancels, "interested": interested, "t": time.time()})


def probe(mode, src, target, torrent, wait_s):
    rec = {"type": "probe", "mode": mode, "src": src, "connected": False,
           "handshake": False, "dropped": False, "after_ms": -1, "error": ""}
    host, port = target.rsplit(":", 1)
    sock = None
    deadline = time.monotonic() + 15
    # The client may still be starting its listener: retry the dial for a while.
    while not Stop.now and time.monotonic() < deadline:
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((src, 0))
            sock.settimeout(2)
            sock.connect((host, int(port)))
            break
        except OSError as e:
            rec["error"] = str(e)
            sock.close()
            sock = None
            time.sleep(0.2)
    if sock is None:
        emit(rec)
        return
    rec["connected"] = True
    rec["error"] = ""
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(handshake(torrent, b"-HP0001-" + os.urandom(6).hex().encode()))
        read_handshake(sock, torrent, time.monotonic() + 10)
        rec["handshake"] = True
        sock.sendall(message(BITFIELD, torrent.bitfield()))
        time.sleep(0.3)  # let the bitfield be taken on its own first
        start = time.monotonic()
        if mode == "oversized":
            sock.sendall(struct.pack(">IB", 4 << 20, PIECE) + b"\0" * 65536)
        elif mode == "have-beyond":
            sock.sendall(message(HAVE, struct.pack(">I", torrent.num_pieces)))
        else:
            sock.sendall(struct.pack(">I", 0))
        end = start + wait_s
        while time.monotonic() < end and not Stop.now:
            r, _, _ = select.select([sock], [], [], max(0.0, min(0.2, end - time.monotonic())))
            if r and not sock.recv(65536):
                raise EOFError("closed by remote")
    except (EOFError, ConnectionError) as e:
        if rec["handshake"]:
            rec["dropped"] = True
            rec["after_ms"] = int((time.monotonic() - start) * 1000)
        else:
            rec["error"] = "closed during the handshake: %s" % e
    except (ValueError, TimeoutError, OSError) as e:
        rec["error"] = str(e)
    finally:
        sock.close()
    emit(rec)


def announce(tracker, src, port, torrent, peer_id):
    """One HTTP announce as a seed, sent from our own address (the tracker lists
    peers under the address the request came from)."""
    u = urllib.parse.urlsplit(tracker)
    query = "info_hash=%s&peer_id=%s&port=%d&uploaded=0&downloaded=0&left=0&compact=1&event=started" % (
        urllib.parse.quote_from_bytes(torrent.info_hash), urllib.parse.quote_from_bytes(peer_id), port)
    path = (u.path or "/announce") + ("&" if "?" in u.path else "?") + query
    try:
        s = socket.create_connection((u.hostname, u.port or 80), timeout=5, source_address=(src, 0))
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, u.netloc)).encode())
        reply = b""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        s.close()
        body = reply.split(b"\r\n\r\n", 1)[-1]
        value, _ = bdecode(body)
        if b"failure reason" in value:
            emit({"type": "announce_failed", "message": value[b"failure reason"].decode("utf-8", "replace")})
        else:
            emit({"type": "announced", "interval": value.get(b"interval", 0)})
    except Exception as e:  # any failure is reported, the peer keeps listening
        emit({"type": "announce_failed", "message": str(e)})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--listen", help="ADDR:PORT (port 0: any)")
    ap.add_argument("--tracker", help="announce URL; the listener announces itself there")
    ap.add_argument("--target", help="ADDR:PORT of the client the probes dial")
    ap.add_argument("--probe", action="append", default=[], help="MODE@SRC_ADDR, repeatable")
    ap.add_argument("--probe-wait", type=float, default=5)
    ap.add_argument("--max-seconds", type=float, default=300)
    ap.add_argument("--silent", action="store_true", help="take requests, never answer them")
    a = ap.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: setattr(Stop, "now", True))
    signal.signal(signal.SIGINT, lambda *_: setattr(Stop, "now", True))

    torrent = Torrent(a.torrent)
    peer_id = b"-HP0001-" + os.urandom(6).hex().encode()
    first_handshake = threading.Event()
    threads = []
    listener = None
    if a.listen:
        ip, port = a.listen.rsplit(":", 1)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((ip, int(port)))
        listener.listen(16)
        listener.settimeout(0.2)
        own_port = listener.getsockname()[1]
        emit({"type": "listening", "ip": ip, "port": own_port})
        if a.tracker:
            announce(a.tracker, ip, own_port, torrent, peer_id)
    else:
        first_handshake.set()

    probes_started = False
    conn_no = 0
    parent = os.getppid()
    deadline = time.monotonic() + a.max_seconds
    while not Stop.now and time.monotonic() < deadline and os.getppid() == parent:
        if not probes_started and a.probe and first_handshake.is_set():
            probes_started = True
            for spec in a.probe:
                mode, src = spec.split("@", 1)
                t = threading.Thread(target=probe, args=(mode, src, a.target, torrent, a.probe_wait),
                                     daemon=True)
                t.start()
                threads.append(t)
        if listener is None:
            if probes_started and not any(t.is_alive() for t in threads):
                break
            time.sleep(0.1)
            continue
        try:
            sock, addr = listener.accept()
        except socket.timeout:
            continue
        conn_no += 1
        emit({"type": "accepted", "conn": conn_no, "ip": addr[0], "port": addr[1], "t": time.time()})
        t = threading.Thread(target=serve, args=(conn_no, sock, addr, torrent, peer_id, first_handshake,
                                                 a.silent), daemon=True)
        t.start()
        threads.append(t)

    Stop.now = True
    for t in threads:
        t.join(3)
    emit({"type": "stopped"})


if __name__ == "__main__":
    main()
