#!/usr/bin/python3
"""Pictures of the desktop program against a local swarm, for the README.

Starts opentracker on 127.0.0.1 (whitelist mode, the torrent listed), a
libtorrent seeder (lt_peer.py) on 127.0.0.2, and the desktop program under
Xvfb with its own configuration folder, the save folder preset (ZV_SAVE_DIR)
and ZV_SCREENSHOTS=OUT: the program opens the torrent given as its argument,
downloads it, saves its pictures into OUT and closes itself. Every process is
stopped by its own PID; the whole run is bounded in time.

  screenshots.py --program build/release/app/zorvane --out DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from local_swarm import free_port, opentracker_answers, start_opentracker, wait_for  # noqa: E402

PICTURES = ["main-window.png", "torrents.png", "torrents-downloading.png", "sheet.png", "sheet-stats.png",
            "sheet-histogram.png", "sheet-files.png", "sheet-pieces.png", "sheet-peers.png", "log-general.png",
            "log-tracker.png", "log-pieces.png", "log-channel-3.png", "log-socket.png", "log-channel-5.png",
            "log-listener.png", "log-property-page.png", "config-ports.png", "about.png", "wait.png"]


def stop(proc, grace=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--out", required=True)
    # Large enough for the pictures taken while the download runs.
    ap.add_argument("--size-mib", type=int, default=128)
    ap.add_argument("--timeout", type=float, default=120)
    a = ap.parse_args()
    out = os.path.abspath(a.out)
    os.makedirs(out, exist_ok=True)
    for name in PICTURES:
        if os.path.exists(os.path.join(out, name)):
            os.remove(os.path.join(out, name))

    work = tempfile.mkdtemp(prefix="zv-screenshots-")
    procs = []
    try:
        # The data: a folder of two files, as a user's download would be.
        payload = os.path.join(work, "seed", "Sample Payload")
        os.makedirs(payload)
        with open(os.path.join(payload, "video.bin"), "wb") as f:
            f.write(os.urandom(a.size_mib << 20))
        with open(os.path.join(payload, "readme.txt"), "w") as f:
            f.write("A sample download for the pictures of ZorvaneTorrent.\n")

        tport = free_port("127.0.0.1")
        announce = "http://127.0.0.1:%d/announce" % tport
        torrent = os.path.join(work, "Sample Payload.torrent")
        subprocess.run(["mktorrent", "-l", "16", "-a", announce, "-o", torrent, payload], check=True,
                       stdout=subprocess.DEVNULL)
        info_hash = str(lt.torrent_info(torrent).info_hash())
        procs.append(start_opentracker(os.path.join(work, "tracker"), [info_hash], tport))

        if not wait_for(lambda: opentracker_answers(tport), 10):
            sys.exit("screenshots: opentracker did not start")

        seed_log = open(os.path.join(work, "seed.log"), "w")
        seed = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "lt_peer.py"), "--torrent", torrent,
                                 "--save", os.path.join(work, "seed"),
                                 "--listen", "127.0.0.2:%d" % free_port("127.0.0.2"),
                                 "--max-seconds", str(int(a.timeout) + 30),
                                 # Slow enough for pictures of the download under
                                 # way (about 16 s for the default 128 MiB), and
                                 # done well within the program's one minute.
                                 "--upload-limit", str(8 << 20)],
                                stdout=seed_log, stderr=subprocess.STDOUT)
        procs.append(seed)

        def seeding():
            with open(os.path.join(work, "seed.log")) as f:
                text = f.read()
            return '"state":"seeding"' in text and '"type":"tracker_reply"' in text

        if not wait_for(seeding, 30):
            sys.exit("screenshots: the seeder did not start seeding:\n" + open(os.path.join(work, "seed.log")).read())

        env = dict(os.environ)
        env.update({
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
            "ZV_SAVE_DIR": os.path.join(work, "downloads"),
            "ZV_SCREENSHOTS": out,
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        env.pop("QT_QPA_PLATFORM", None)
        program_log = open(os.path.join(work, "program.log"), "w")
        program = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", os.path.abspath(a.program)],
                                   env=env, stdout=program_log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(program)
        # The torrent comes the way a file manager's "open with" brings it: a
        # second start hands it to the running instance and ends.
        socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "ZorvaneTorrent", "instance.sock")
        if not wait_for(lambda: os.path.exists(socket_path), 30):
            sys.exit("screenshots: the program did not start:\n" + open(os.path.join(work, "program.log")).read())
        second_env = dict(env)
        second_env["QT_QPA_PLATFORM"] = "offscreen"
        second_env.pop("ZV_SCREENSHOTS", None)
        second = subprocess.run([os.path.abspath(a.program), torrent], env=second_env, timeout=15,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if second.returncode != 0:
            sys.exit("screenshots: the hand-over failed:\n" + second.stdout.decode(errors="replace"))
        try:
            program.wait(a.timeout)
        except subprocess.TimeoutExpired:
            # xvfb-run, the X server and the program are one process group.
            os.killpg(program.pid, signal.SIGTERM)
            program.wait(10)
            sys.exit("screenshots: the program did not finish in %ds:\n%s" %
                     (a.timeout, open(os.path.join(work, "program.log")).read()))
        missing = [n for n in PICTURES if not os.path.exists(os.path.join(out, n))]
        if missing:
            sys.exit("screenshots: missing %s; the program said:\n%s" %
                     (", ".join(missing), open(os.path.join(work, "program.log")).read()))
        for name in PICTURES:
            print("screenshots: %s" % os.path.join(out, name))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
