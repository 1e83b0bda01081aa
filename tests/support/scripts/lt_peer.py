#!/usr/bin/python3
"""A libtorrent peer for end-to-end tests: seeds or leeches one torrent on one
loopback address and reports what it does as JSON lines on stdout.

Lines (flushed at once, one JSON object each):
  {"type":"listening","port":P}            the listen socket is up
  {"type":"status","state":S,"progress":F,"done":N,"total":N,"pieces":N,
   "num_pieces":N,"peers":N,"seeds":N,"ever_connected":N,"announces":N,
   "down_rate":N,"error":"..."}            whenever one of these changes
                                            (rates excluded), at most 10 a second
  {"type":"peer_connected","ip":"A","port":P,"client":"...","encrypted":B}
  {"type":"peer_disconnected","ip":"A","port":P,"reason":"..."}
  {"type":"tracker_reply","peers":N}       a tracker answered an announce
  {"type":"tracker_error","message":"..."}
  {"type":"finished"}                      every wanted piece is on disk
  {"type":"stopped"}                       clean exit after SIGTERM
S is one of checking_files, downloading_metadata, downloading, finished,
seeding, checking_resume_data, or "error".

SIGUSR1 announces again at once (the tracker's interval is ~30 minutes).
Exits on SIGTERM/SIGINT, when its parent process goes away, or after
--max-seconds (safety nets against a test that crashes or forgets its peer).
"""
import argparse
import json
import os
import signal
import sys
import time

import libtorrent as lt


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrent", required=True)
    ap.add_argument("--save", required=True)
    ap.add_argument("--listen", required=True, help="127.0.0.N:PORT")
    ap.add_argument("--connect", action="append", default=[], help="IP:PORT, repeatable")
    ap.add_argument("--no-download", action="store_true",
                    help="serve what is on disk, never fetch a piece (partial seeder)")
    ap.add_argument("--seed-mode", action="store_true",
                    help="trust the data on disk without checking it")
    ap.add_argument("--upload-limit", type=int, default=0, help="bytes/s, 0 = none")
    ap.add_argument("--download-limit", type=int, default=0, help="bytes/s, 0 = none")
    ap.add_argument("--encryption", choices=["off", "enabled"], default="enabled")
    ap.add_argument("--max-seconds", type=float, default=600)
    a = ap.parse_args()

    stop = {"now": False, "reannounce": False}

    def on_signal(signum, frame):
        stop["now"] = True

    def on_usr1(signum, frame):
        stop["reannounce"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGUSR1, on_usr1)

    enc = lt.enc_policy.disabled if a.encryption == "off" else lt.enc_policy.enabled
    mask = (lt.alert.category_t.status_notification | lt.alert.category_t.error_notification
            | lt.alert.category_t.peer_notification | lt.alert.category_t.connect_notification
            | lt.alert.category_t.tracker_notification)
    settings = {
        "listen_interfaces": a.listen,
        "outgoing_interfaces": a.listen.rsplit(":", 1)[0],
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_tcp": True,
        "enable_incoming_tcp": True,
        "allow_multiple_connections_per_ip": True,
        "out_enc_policy": enc,
        "in_enc_policy": enc,
        "upload_rate_limit": a.upload_limit,
        "download_rate_limit": a.download_limit,
        # A test swarm is a handful of loopback peers: unchoke everyone at once,
        # and announce as soon as the torrent starts.
        "unchoke_slots_limit": -1,
        "announce_to_all_trackers": True,
        "announce_to_all_tiers": True,
        "alert_mask": int(mask),
        "user_agent": "zvtest-libtorrent",
    }
    ses = lt.session(settings)
    if a.upload_limit or a.download_limit:
        # Loopback and LAN peers are in libtorrent's local peer class, which
        # no rate limit touches: every IPv4 address in the global class alone
        # makes the limits hold for test peers too.
        classes = lt.ip_filter()
        classes.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        ses.set_peer_class_filter(classes)

    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(a.torrent)
    atp.save_path = a.save
    flags = atp.flags
    flags &= ~lt.torrent_flags.auto_managed
    flags &= ~lt.torrent_flags.paused
    if a.seed_mode:
        flags |= lt.torrent_flags.seed_mode
    atp.flags = flags
    if a.no_download:
        atp.piece_priorities = [0] * atp.ti.num_pieces()
    h = ses.add_torrent(atp)
    # The pieces this peer is to hold once finished. libtorrent's own
    # finished state and alert come when the last piece has passed its check,
    # which can be before it is on disk (its count of pieces held follows the
    # write): "finished" waits for the count.
    wanted = sum(1 for p in h.get_piece_priorities() if p > 0)

    connected = set()
    announces = 0
    ever = 0
    last = None
    finished_sent = False
    finished_pending = False
    deadline = time.monotonic() + a.max_seconds
    connect_pending = list(a.connect)

    own_ip = a.listen.rsplit(":", 1)[0]
    parent = os.getppid()
    while not stop["now"] and time.monotonic() < deadline:
        if os.getppid() != parent:
            break  # the test that started us is gone

        ses.wait_for_alert(100)
        for al in ses.pop_alerts():
            if isinstance(al, lt.listen_succeeded_alert):
                if al.socket_type == lt.socket_type_t.tcp:
                    emit({"type": "listening", "port": al.port, "ip": str(al.address)})
            elif isinstance(al, lt.listen_failed_alert):
                emit({"type": "listen_failed", "message": al.message()})
            elif isinstance(al, lt.peer_disconnected_alert):
                ep = al.endpoint if hasattr(al, "endpoint") else al.ip
                emit({"type": "peer_disconnected", "ip": str(ep[0]), "port": ep[1],
                      "reason": al.message()})
            elif isinstance(al, lt.tracker_reply_alert):
                announces += 1
                emit({"type": "tracker_reply", "peers": al.num_peers})
            elif isinstance(al, lt.tracker_error_alert):
                emit({"type": "tracker_error", "message": al.message()})
            elif isinstance(al, lt.torrent_finished_alert):
                finished_pending = not finished_sent
            elif isinstance(al, lt.torrent_error_alert):
                emit({"type": "torrent_error", "message": al.message()})

        if stop["reannounce"]:
            stop["reannounce"] = False
            h.force_reannounce(0, -1, lt.reannounce_flags_t.ignore_min_interval)
            emit({"type": "reannounce"})

        # Direct connections wait for the torrent to be past its check.
        st = h.status()
        if connect_pending and st.state not in (lt.torrent_status.checking_files,
                                                lt.torrent_status.checking_resume_data):
            for c in connect_pending:
                ip, port = c.rsplit(":", 1)
                h.connect_peer((ip, int(port)))
            connect_pending = []

        now = set()
        for p in h.get_peer_info():
            # The tracker hands every peer its own entry too; libtorrent dials it
            # and drops the loop, which is no peer.
            if p.ip[0] == own_ip:
                continue
            key = (p.ip[0], p.ip[1])
            now.add(key)
            if key not in connected:
                ever += 1
                enc = bool(p.flags & (lt.peer_info.rc4_encrypted | lt.peer_info.plaintext_encrypted))
                emit({"type": "peer_connected", "ip": p.ip[0], "port": p.ip[1],
                      "client": p.client.decode("utf-8", "replace") if isinstance(p.client, bytes)
                      else str(p.client), "encrypted": enc})
        connected = now

        state = "error" if st.errc.value() != 0 else str(st.state)
        cur = {"type": "status", "state": state, "progress": round(st.progress, 4),
               "done": st.total_wanted_done, "total": st.total_wanted,
               "pieces": st.num_pieces, "num_pieces": atp.ti.num_pieces(),
               "peers": st.num_peers, "seeds": st.num_seeds,
               "ever_connected": ever, "announces": announces,
               "error": st.errc.message() if st.errc.value() != 0 else ""}
        ready = finished_pending and st.num_pieces >= wanted
        if cur != last or ready:
            out = dict(cur)
            out["down_rate"] = st.download_rate
            out["up_rate"] = st.upload_rate
            out["uploaded"] = st.total_payload_upload
            emit(out)
            last = cur
        # After the status line, so a reader that sees "finished" has already
        # seen the final piece count.
        if ready:
            finished_pending = False
            finished_sent = True
            emit({"type": "finished"})

    ses.pause()
    emit({"type": "stopped"})


if __name__ == "__main__":
    main()
