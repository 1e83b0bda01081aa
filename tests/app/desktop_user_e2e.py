#!/usr/bin/python3
"""The desktop program as a user meets it, end to end.

Under its own Xvfb, with a fresh configuration folder, against opentracker and
two seeders of different kinds (libtorrent on 127.0.0.2, aria2 on 127.0.0.3):

 1. `zorvane` starts; a second `zorvane FILE` hands a multi-file torrent over;
    the save-folder dialog is answered by typing the folder and Return.
 2. While it downloads, the Torrents tab, the torrent's Stats, Peers, Files,
    Pieces and Histogram pages and the General log page are each shown by a
    click on their tab; what they show is read back and checked against the
    engine's own figures (size, completion, peers, files at 100%).
 3. The window's close box: the orderly close, a clean exit (code 0).
 4. A second start: the torrent is back, verified at 100% without asking for a
    folder and with nothing fetched (the seeders are still there).
 5. A second torrent dropped on the window (XDND, as a file manager drops it),
    its folder answered, then its Cancel button: the torrent, its tab and its
    entry in the configuration go. Close again, exit 0.

Throughout, the window's thread may never be blocked for more than 500 ms (the
program's stall watch, read through its probe and from its last log line).

The program is read through its ZV_UI_PROBE socket (read-only); every action is
real X input. Every process started here is stopped by its own PID and every
wait has a deadline.

  desktop_user_e2e.py --program build/asan/app/zorvane [--keep DIR] [--runs N]

Exit code 0 on success, 1 on a failed check, 77 when a tool is missing (unless
ZV_REQUIRE_TOOLS=1, which turns that into a failure).
"""
import argparse
import filecmp
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "scripts")
sys.path.insert(0, HERE)
from local_swarm import free_port, http_get, opentracker_answers, start_opentracker  # noqa: E402

SKIP = 77
STALL_LIMIT_MS = 500
TOOLS = ["Xvfb", "opentracker", "mktorrent", "aria2c"]


class Failure(Exception):
    pass


def skip_or_fail(why):
    if os.environ.get("ZV_REQUIRE_TOOLS") == "1":
        print("desktop_user_e2e: FAILED: %s (ZV_REQUIRE_TOOLS=1)" % why)
        sys.exit(1)
    print("desktop_user_e2e: SKIPPED: %s" % why)
    sys.exit(SKIP)


def log(msg):
    print("desktop_user_e2e: %s %7.2fs %s" % (time.strftime("%H:%M:%S") + ".%03d" % (time.time() * 1000 % 1000), time.monotonic() - T0, msg), flush=True)


def check(cond, what):
    if not cond:
        raise Failure(what)
    log("ok: " + what)


def wait_for(fn, seconds, what, step=0.1):
    """fn's first true value within the deadline, else a failure naming what."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(step)
    raise Failure("timed out after %.0fs waiting for %s" % (seconds, what))


def parse_size(text):
    """'23.250MB' -> bytes (the list's binary prefixes)."""
    m = re.fullmatch(r"([0-9.]+)(B|KB|MB|GB|TB)", text.strip())
    if not m:
        return None
    return float(m.group(1)) * 1024 ** ["B", "KB", "MB", "GB", "TB"].index(m.group(2))


class Processes:
    """Every child, stopped by its own PID (its process group) at the end."""

    def __init__(self):
        self.procs = []

    def start(self, argv, log_path, **kw):
        out = open(log_path, "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True, **kw)
        out.close()
        self.procs.append(p)
        return p

    @staticmethod
    def stop(p, grace=5.0):
        if p.poll() is not None:
            return
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(5)

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p)


class Probe:
    """The program's read-only look at its window (ZV_UI_PROBE)."""

    def __init__(self, path):
        self.path = path
        self.longest = 0.0  # the longest answer, in seconds

    def state(self, timeout=5.0):
        start = time.monotonic()
        answer = self._state(timeout)
        self.longest = max(self.longest, time.monotonic() - start)
        return answer

    def _state(self, timeout):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.path)
            s.sendall(b"state\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def try_state(self):
        try:
            return self.state()
        except (OSError, ValueError):
            return None


def main_window(state):
    for w in state["windows"]:
        if w["id"] == state["window"]["id"]:
            return w
    return None


def window_of_class(state, cls):
    for w in state["windows"]:
        if w["class"] == cls:
            return w
    return None


def find_tab(state, text):
    """(bar, index) of the tab captioned text in the main window."""
    w = main_window(state)
    for bar in (w["tab_bars"] if w else []):
        for i, tab in enumerate(bar["tabs"]):
            if tab["text"] == text:
                return bar, i
    return None, -1


def view_with_column(state, column):
    w = main_window(state)
    for v in (w["widgets"]["views"] if w else []):
        if column in v["columns"]:
            return v
    return None


def cell(view, row, column):
    return view["rows"][row][view["columns"].index(column)]


class Run:
    def __init__(self, args, work):
        self.a = args
        self.work = work
        self.procs = Processes()
        self.x = None
        self.stalls = []
        self.questions = []

    # ---- the swarm ------------------------------------------------------------
    def make_payloads(self):
        import libtorrent as lt
        seed = os.path.join(self.work, "seed")
        first = os.path.join(seed, "User Payload")
        os.makedirs(os.path.join(first, "extras"))
        sizes = {"movie.bin": 14 << 20, "extras/bonus.bin": 3 << 20 | 12345, "notes.txt": 777}
        for name, size in sizes.items():
            with open(os.path.join(first, name), "wb") as f:
                f.write(os.urandom(size))
        second = os.path.join(seed, "Dropped Payload.bin")
        with open(second, "wb") as f:
            f.write(os.urandom(3 << 20))
        self.tport = free_port("127.0.0.1")
        announce = "http://127.0.0.1:%d/announce" % self.tport
        self.torrent = os.path.join(self.work, "torrents", "User Payload.torrent")
        self.dropped = os.path.join(self.work, "torrents", "Dropped Payload.torrent")
        os.makedirs(os.path.dirname(self.torrent))
        for src, out in ((first, self.torrent), (second, self.dropped)):
            subprocess.run(["mktorrent", "-l", "18", "-a", announce, "-o", out, src], check=True,
                           stdout=subprocess.DEVNULL)
        self.info = lt.torrent_info(self.torrent)
        self.size = sum(sizes.values())
        self.files = sizes
        self.hashes = [str(lt.torrent_info(t).info_hash()) for t in (self.torrent, self.dropped)]

    def start_tracker(self):
        start_opentracker(os.path.join(self.work, "tracker"), self.hashes, self.tport,
                          lambda argv: self.procs.start(argv, os.path.join(self.work, "tracker.log")))
        wait_for(lambda: opentracker_answers(self.tport), 15, "opentracker to answer")

    def seeders_known(self, which=0):
        """How many complete peers the tracker knows for a torrent."""
        q = urllib.parse.quote_from_bytes(bytes.fromhex(self.hashes[which]))
        try:
            body = http_get("http://127.0.0.1:%d/scrape?info_hash=%s" % (self.tport, q))
        except OSError:
            return 0
        m = re.search(rb"8:completei(\d+)e", body)
        return int(m.group(1)) if m else 0

    def start_seeders(self):
        seed = os.path.join(self.work, "seed")
        # Slow enough that every page is seen while the download runs.
        rate = self.a.seed_rate_kib
        self.lt_seed = self.procs.start(
            ["/usr/bin/python3", os.path.join(HERE, "lt_peer.py"), "--torrent", self.torrent, "--save", seed,
             "--listen", "127.0.0.2:%d" % free_port("127.0.0.2"), "--upload-limit", str(rate << 10),
             "--max-seconds", str(int(self.a.timeout) + 60)], os.path.join(self.work, "lt-seed.log"))
        # aria2 checks its own copy of the data before it seeds.
        aria_dir = os.path.join(self.work, "aria-seed")
        shutil.copytree(seed, aria_dir)
        self.aria_seed = self.procs.start(
            ["aria2c", "--no-conf", "--quiet=false", "--summary-interval=0", "--enable-color=false",
             "--dir=" + aria_dir, "--interface=127.0.0.3", "--listen-port=%d" % free_port("127.0.0.3"),
             "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
             "--bt-require-crypto=false", "--seed-ratio=0.0", "--check-integrity=true",
             "--bt-hash-check-seed=true", "--file-allocation=none", "--auto-file-renaming=false",
             "--allow-overwrite=true", "--max-overall-upload-limit=%dK" % rate,
             "--stop-with-process=%d" % os.getpid(), self.torrent], os.path.join(self.work, "aria-seed.log"))
        # The second torrent's seeder: slow, so a close comes in the middle.
        self.procs.start(
            ["/usr/bin/python3", os.path.join(HERE, "lt_peer.py"), "--torrent", self.dropped, "--save", seed,
             "--listen", "127.0.0.4:%d" % free_port("127.0.0.4"), "--upload-limit", str(256 << 10),
             "--max-seconds", str(int(self.a.timeout) + 60)], os.path.join(self.work, "lt-seed2.log"))
        wait_for(lambda: self.seeders_known() >= 2 and self.seeders_known(1) >= 1, 60,
                 "the seeders to announce to the tracker")
        log("both seeders are known to the tracker")

    # ---- the X server and the program --------------------------------------------
    def start_x(self):
        r, w = os.pipe()
        self.xvfb = self.procs.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten",
                                      "tcp", "-noreset"], os.path.join(self.work, "xvfb.log"), pass_fds=(w,))
        os.close(w)
        buf = b""
        deadline = time.monotonic() + 20
        while not buf.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            buf += chunk
        os.close(r)
        if not buf.strip().isdigit():
            raise Failure("Xvfb did not start: " + open(os.path.join(self.work, "xvfb.log")).read())
        self.display = ":" + buf.strip().decode()
        from x_user import XUser
        self.x = XUser(self.display)
        log("Xvfb on %s" % self.display)

    def program_env(self):
        env = dict(os.environ)
        for k in ("QT_QPA_PLATFORM", "ZV_SAVE_DIR", "ZV_SCREENSHOTS", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        env.update({
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": "xcb",
            "HOME": os.path.join(self.work, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.work, "config"),
            "XDG_DATA_HOME": os.path.join(self.work, "data"),
            "XDG_CACHE_HOME": os.path.join(self.work, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.work, "runtime"),
            "ZV_UI_PROBE": os.path.join(self.work, "probe.sock"),
        })
        # A sanitizer build: the leaks of the libraries under Qt's X11 platform
        # are theirs, not the program's.
        lsan = os.path.join(HERE, "..", "..", "lsan-suppressions.txt")
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "suppressions=" + os.path.abspath(lsan)]))
        return env

    def start_program(self, tag):
        self.program_log = os.path.join(self.work, "program-%s.log" % tag)
        # ZV_E2E_WRAP: a command put before the program's own (a tracer, a
        # profiler), for a look at a failure; {tag} names the start.
        wrap = os.environ.get("ZV_E2E_WRAP", "").replace("{tag}", tag).split()
        self.program = self.procs.start(wrap + [self.a.program], self.program_log, env=self.program_env())
        self.questions = []  # the titles of the modal dialogs seen since this start
        self.probe = Probe(os.path.join(self.work, "probe.sock"))

        def shown():
            if self.program.poll() is not None:
                raise Failure("the program ended at start-up (%s):\n%s" % (self.program.returncode, self.tail()))
            s = self.probe.try_state()
            return s if s and s["window_visible"] else None

        wait_for(shown, 60, "the window to be shown")
        log("the window is up (%s)" % tag)

    def tail(self, n=60):
        try:
            return "".join(open(self.program_log, errors="replace").readlines()[-n:])
        except OSError:
            return ""

    def state(self):
        s = self.probe.try_state()
        if s is None:
            if self.program.poll() is not None:
                raise Failure("the program ended (%s):\n%s" % (self.program.returncode, self.tail()))
            return None
        self.stalls.append(s["stall_ms"])
        self.probe_ms = max(getattr(self, "probe_ms", 0), s["probe_ms"])
        if s.get("modal") and s["modal"]["title"] not in self.questions:
            self.questions.append(s["modal"]["title"])
        if s["stall_ms"] > STALL_LIMIT_MS:
            when = ", ".join("%d ms ending at %s.%03d" % (x["ms"], time.strftime("%H:%M:%S", time.localtime(
                x["ended_ms"] / 1000)), x["ended_ms"] % 1000) for x in s["recent_stalls"])
            raise Failure("the window's thread was blocked for %d ms (limit %d); the stalls over 100 ms: %s" % (
                s["stall_ms"], STALL_LIMIT_MS, when))
        return s

    def until(self, pred, seconds, what, step=0.1):
        """The first state in which pred holds, within the deadline."""
        return wait_for(lambda: (lambda st: st if st and pred(st) else None)(self.state()), seconds, what, step)

    def torrent_of(self, s, name):
        for t in s["engine"]["torrents"]:
            if t["name"] == name:
                return t
        return None

    # ---- the user's actions ------------------------------------------------------
    def answer_folder_dialog(self, folder):
        """Types folder (or, for a single-file torrent, the file's path) into
        the save dialog and presses Return until it goes."""
        def dialog():
            s = self.state()
            return s and s.get("modal") and s["modal"]["class"] == "QFileDialog" and s

        s = wait_for(dialog, 60, "the save-folder dialog")
        log("the save-folder dialog is up: %r" % s["modal"]["title"])
        dlg = window_of_class(s, "QFileDialog")
        edits = [e for e in dlg["widgets"]["edits"] if e["w"] > 100]
        # The file name field is the dialog's lowest line edit.
        edit = max(edits, key=lambda e: e["y"])
        self.x.click_rect(edit)
        time.sleep(0.2)
        self.x.key("a", ctrl=True)
        self.x.type_text(folder)
        time.sleep(0.3)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.x.key("Return")
            time.sleep(0.7)
            s = self.state()
            if s and not s.get("modal"):
                log("the save-folder dialog took %s" % folder)
                return
        raise Failure("the save-folder dialog did not close:\n" + json.dumps(s.get("modal") if s else None))

    def show_tab(self, text):
        s = self.until(lambda st: find_tab(st, text)[0], 20, "the tab %r" % text)
        bar, i = find_tab(s, text)
        if bar["current"] != i:
            self.x.click_rect(bar["tabs"][i])
        return self.until(lambda st: find_tab(st, text)[0] and find_tab(st, text)[0]["current"] == find_tab(st, text)[1],
                          10, "the tab %r to be shown" % text)

    # ---- the checks ------------------------------------------------------------
    def check_torrent_row(self, s, t):
        view = view_with_column(s, "Torrent Name")
        if view is None:
            return "no torrent list on the Torrents tab"
        rows = [r for r in range(len(view["rows"])) if cell(view, r, "Torrent Name") == t["name"]]
        if not rows:
            return "no row for %s" % t["name"]
        shown = parse_size(cell(view, rows[0], "Size"))
        if shown is None or abs(shown - t["size"]) > t["size"] * 0.001:
            return "Size %r against the engine's %d bytes" % (cell(view, rows[0], "Size"), t["size"])
        done = cell(view, rows[0], "Completed")
        want = 100.0 * t["verified"] / t["pieces"]
        m = re.match(r"([0-9.]+)%", done)
        if not m or abs(float(m.group(1)) - want) > 100.0 / t["pieces"] * 3:
            return "Completed %r against the engine's %d of %d pieces" % (done, t["verified"], t["pieces"])
        return None

    def labels(self, st):
        w = main_window(st) if st else None
        return w["widgets"]["labels"] if w else []

    def wait_page(self, what, fn, seconds=15):
        """Waits until fn(state) holds for the shown page (its views refresh
        on their own timers), then records the check."""
        try:
            self.until(fn, seconds, what)
        except Failure as e:
            st = self.state()
            w = main_window(st) if st else None
            shown = {"labels": w["widgets"]["labels"], "views": [
                {"columns": v["columns"], "rows": v["rows"][:8]} for v in w["widgets"]["views"]]} if w else None
            engine = st["engine"] if st else None
            raise Failure("%s\nthe page shows: %s\nthe engine: %s" % (e, json.dumps(shown), json.dumps(engine)))
        log("ok: " + what)

    def visit_pages_while_downloading(self, name):
        def downloading(st):
            t = self.torrent_of(st, name)
            return t is not None and not t["finished"] and t.get("connected", 0) >= 2

        self.show_tab("Torrents")
        self.wait_page("the Torrents tab lists the torrent with the engine's size and completion",
                       lambda st: self.check_torrent_row(st, self.torrent_of(st, name)) is None)
        self.show_tab(name)
        self.show_tab("Stats")

        def stats_peers(st):
            t = self.torrent_of(st, name)
            return downloading(st) and ("Peers: %d / " % t["connected"]) in " ".join(self.labels(st))

        self.wait_page("the Stats page counts the engine's connected peers while it downloads", stats_peers)
        self.show_tab("Peers")

        def both_seeders(st):
            view = view_with_column(st, "Address")
            if view is None or not downloading(st):
                return False
            shown = {cell(view, r, "Address").rsplit(":", 1)[0] for r in range(view["row_count"])}
            return view["row_count"] == self.torrent_of(st, name)["connected"] and \
                {"127.0.0.2", "127.0.0.3"} <= shown

        self.wait_page("the Peers page lists both seeders, as many rows as the engine has peers connected",
                       both_seeders)
        self.show_tab("Files")

        def files(st):
            view = view_with_column(st, "File Name")
            return view is not None and \
                sorted(cell(view, r, "File Name") for r in range(view["row_count"])) == \
                sorted(os.path.basename(n) for n in self.files)

        self.wait_page("the Files page lists the torrent's %d files by name" % len(self.files), files)
        self.show_tab("Pieces")

        def live_pieces(st):
            view = view_with_column(st, "Piece#")
            t = self.torrent_of(st, name)
            if view is None or t is None or t["finished"] or view["row_count"] == 0:
                return False
            numbers = [int(cell(view, r, "Piece#")) for r in range(view["row_count"])]
            return all(0 <= n < t["pieces"] for n in numbers)

        self.wait_page("the Pieces page lists pieces under way", live_pieces)
        self.show_tab("Histogram")

        def histogram(st):
            # Every piece is held by both seeders; a piece this client has
            # verified counts once more after a recount.
            text = " ".join(self.labels(st))
            return downloading(st) and "Least: 2 (" in text and ("Most: 2 (" in text or "Most: 3 (" in text)

        self.wait_page("the Histogram page counts both seeders' copies of every piece", histogram)
        self.show_tab("Logs")

        def log_lines(st):
            w = main_window(st)
            logs = [v for v in w["widgets"]["views"] if v["class"] == "QListView"]
            return logs and any(self.torrent in row[0] and "Opened" in row[0] for row in logs[0]["rows"])

        self.wait_page("the General log page shows the opening of the torrent file", log_lines)

    def check_finished_pages(self, name):
        """After the finish: every page agrees with the engine."""
        self.show_tab("Torrents")
        self.until(lambda st: self.check_torrent_row(st, self.torrent_of(st, name)) is None, 10,
                   "the torrent's row to show the finished torrent")
        t = self.torrent_of(self.state(), name)
        check(t["finished"] and t["verified"] == t["pieces"], "the engine has verified all %d pieces" % t["pieces"])
        check(t["files_complete"] == t["files"] == len(self.files), "the engine has every file complete")
        self.show_tab(name)
        self.show_tab("Stats")

        self.wait_page("the Stats page reads Done: 100.00%",
                       lambda st: any(l.startswith("Done: 100.00%") for l in self.labels(st)), 10)
        t = self.torrent_of(self.state(), name)

        def stats_pieces(st):
            m = re.search(r"Pieces: (\d+) / (\d+) / (\d+), (\S+)/piece", " ".join(self.labels(st)))
            return m and int(m.group(1)) == 0 and int(m.group(3)) == t["pieces"] and \
                parse_size(m.group(4)) == self.info.piece_length()

        # The verified pieces are let go a few seconds after the finish.
        self.wait_page("the Stats page: no live piece, %d pieces of %d bytes" % (t["pieces"], self.info.piece_length()),
                       stats_pieces, 25)
        check("Share: Leech" in " ".join(self.labels(self.state())),
              "the Stats page reads Share: Leech (nothing uploaded)")
        self.show_tab("Files")

        def files_100(st):
            view = view_with_column(st, "File Name")
            return view is not None and view["row_count"] == len(self.files) and \
                all(cell(view, r, "Completed") == "100.00%" for r in range(view["row_count"]))

        self.wait_page("the Files page shows every file at 100.00%", files_100, 10)
        self.show_tab("Pieces")
        self.wait_page("the Pieces page is empty after the finish",
                       lambda st: view_with_column(st, "Piece#") is not None and
                       view_with_column(st, "Piece#")["row_count"] == 0, 15)
        self.show_tab("Histogram")
        self.show_tab("Peers")
        self.show_tab("Logs")

    def check_files_on_disk(self, save):
        for name in self.files:
            a = os.path.join(self.work, "seed", "User Payload", name)
            b = os.path.join(save, "User Payload", name)
            if not (os.path.exists(b) and filecmp.cmp(a, b, shallow=False)):
                raise Failure("%s differs from the seeder's" % b)
        log("ok: the files on disk are the seeder's")

    def close_window(self, what, want_wait_dialog=False):
        s = self.state()
        check(s is not None and s["stall_ms"] <= STALL_LIMIT_MS,
              "the window's thread was never blocked over %d ms (longest %d ms)" % (STALL_LIMIT_MS, s["stall_ms"]))
        self.x.close_window(s["window"]["id"])
        saw_wait = False
        deadline = time.monotonic() + 60
        while self.program.poll() is None and time.monotonic() < deadline:
            st = self.probe.try_state()
            if st and any(w["title"] == "Shutting down..." for w in st["windows"]):
                saw_wait = True
            time.sleep(0.05)
        if self.program.poll() is None:
            raise Failure("the program did not end within 60 s of the close (%s)" % what)
        check(self.program.returncode == 0, "the program ended with code 0 after the close (%s; wait dialog %s)" % (
            what, "seen" if saw_wait else "not shown"))
        if want_wait_dialog:
            check(saw_wait, "the wait dialog was shown while the close waited for the live pieces")
        text = open(self.program_log, errors="replace").read()
        for line in text.splitlines():
            if "The window's thread was blocked" in line:
                log("program: " + line)
        m = re.findall(r"Longest stall of the window's thread: (\d+) ms", text)
        check(m and int(m[-1]) <= STALL_LIMIT_MS, "the stall watch's last word: %s ms (the probe's longest answer "
              "took %.0f ms, %d ms of it on the window's thread)" % (m[-1] if m else "?", self.probe.longest * 1000,
                                                         getattr(self, "probe_ms", 0)))
        check("ERROR: AddressSanitizer" not in text and "runtime error:" not in text, "no sanitizer report")

    def config_text(self):
        path = os.path.join(self.work, "config", "ZorvaneTorrent", "ZorvaneTorrent.cfg")
        with open(path, "rb") as f:
            return f.read()

    # ---- the whole run ---------------------------------------------------------
    def run(self):
        self.make_payloads()
        self.start_tracker()
        self.start_seeders()
        self.start_x()
        for d in ("home", "config", "data", "cache", "downloads", "downloads2"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        os.makedirs(os.path.join(self.work, "runtime"), mode=0o700, exist_ok=True)
        name = "User Payload"
        save = os.path.join(self.work, "downloads")

        # 1. Start, hand the torrent over, answer the dialog.
        self.start_program("first")
        second = subprocess.run([self.a.program, self.torrent], env=self.program_env(), timeout=30,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(second.returncode == 0, "the second start handed the torrent over and ended (%s)" %
              second.stdout.decode(errors="replace").strip()[-200:])
        self.answer_folder_dialog(save)
        s = self.until(lambda st: self.torrent_of(st, name), 30, "the torrent to open")
        t = self.torrent_of(s, name)
        check(t["size"] == self.size and t["files"] == len(self.files) and t["save_path"].startswith(save),
              "the engine opened the torrent into the chosen folder")

        # 2. Every page while it downloads, then the figures at the finish.
        self.visit_pages_while_downloading(name)
        self.until(lambda st: self.torrent_of(st, name)["finished"], self.a.timeout, "the download to finish", 0.5)
        log("the download finished")
        self.check_finished_pages(name)
        self.check_files_on_disk(save)

        # 3. The close box.
        self.close_window("after the download")
        check(self.torrent.encode() in self.config_text(), "the configuration lists the torrent")

        # 4. The second start: back, verified, nothing fetched.
        mtimes = {n: os.stat(os.path.join(save, name, n)).st_mtime_ns for n in self.files}
        self.start_program("restart")
        s = self.until(lambda st: self.torrent_of(st, name) and self.torrent_of(st, name)["finished"], 60,
                       "the stored torrent to be back and verified")
        time.sleep(3)  # the seeders are still there: time to fetch, were anything wanted
        s = self.state()
        t = self.torrent_of(s, name)
        check(t["verified"] == t["pieces"] and t["received_data"] == 0 and t["fetched_pieces"] == 0,
              "the torrent is back at 100%% with nothing fetched (%d bytes received)" % t["received_data"])
        check(all(os.stat(os.path.join(save, name, n)).st_mtime_ns == m for n, m in mtimes.items()),
              "no file was written")
        check(not self.questions, "the restart asked nothing")
        self.show_tab("Torrents")
        self.wait_page("the Torrents tab shows it at 100%",
                       lambda st: self.check_torrent_row(st, self.torrent_of(st, name)) is None)
        s = self.state()

        # 5. Drop a second torrent and answer its question; close while it
        # downloads (the wait dialog: pieces are under way).
        w = main_window(s)
        dropped = self.x.drop_files(w["id"], w["x"] + w["w"] // 2, w["y"] + w["h"] // 2, [self.dropped])
        check(dropped, "the window took the dropped file")
        other = "Dropped Payload.bin"
        # A single-file torrent asks for the file itself.
        self.answer_folder_dialog(os.path.join(self.work, "downloads2", other))

        def under_way(st):
            t = self.torrent_of(st, other)
            return t is not None and t["verified"] >= 2 and not t["finished"]

        s = self.until(under_way, 60, "the dropped torrent to be under way")
        chosen = os.path.join(self.work, "downloads2", other)
        check(os.path.exists(chosen) and os.path.normpath(self.torrent_of(s, other)["save_path"]) in (chosen, os.path.dirname(chosen)),
              "the dropped torrent downloads into the file chosen (%s)" % self.torrent_of(s, other)["save_path"])
        self.close_window("during the second download", want_wait_dialog=True)
        cfg = self.config_text()
        check(self.torrent.encode() in cfg and self.dropped.encode() in cfg, "the configuration lists both torrents")

        # 6. A third start: both back, no question; the second one's row shows
        # its tab (a double click), whose Cancel button removes it.
        self.start_program("third")
        self.until(lambda st: self.torrent_of(st, name) and self.torrent_of(st, other), 60,
                   "both stored torrents to be back")
        self.show_tab("Torrents")

        def row_of(st, torrent_name):
            view = view_with_column(st, "Torrent Name")
            for r in range(view["row_count"] if view else 0):
                if cell(view, r, "Torrent Name") == torrent_name and view["row_rects"][r]:
                    return view["row_rects"][r]
            return None

        rect = row_of(self.until(lambda st: row_of(st, other), 10, "the dropped torrent's row"), other)
        self.x.click_rect(rect)
        time.sleep(0.5)  # a double click, not two clicks on a row still being marked
        self.x.double_click_rect(rect)
        self.show_tab(other)

        def cancel_button():
            st = self.state()
            w = main_window(st) if st else None
            for b in (w["widgets"]["buttons"] if w else []):
                if b["text"] == "Cancel" and b["enabled"]:
                    return b
            return None

        self.x.click_rect(wait_for(cancel_button, 10, "the torrent sheet's Cancel button"))
        s = self.until(lambda st: not self.torrent_of(st, other) and find_tab(st, other)[0] is None, 30,
                       "the cancelled torrent and its tab to go")
        check(self.torrent_of(s, name) is not None, "the first torrent stays")
        wait_for(lambda: self.dropped.encode() not in self.config_text(), 10,
                 "the cancelled torrent to leave the configuration")
        log("ok: the configuration no longer lists the cancelled torrent")
        self.close_window("after the cancel")
        check(not self.questions, "the third start asked nothing")
        check(self.torrent.encode() in self.config_text() and self.dropped.encode() not in self.config_text(),
              "the configuration lists the first torrent only")
        log("longest stall seen through the probe: %d ms" % max(self.stalls or [0]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--timeout", type=float, default=180, help="seconds for the download")
    ap.add_argument("--seed-rate-kib", type=int, default=1024, help="each seeder's upload limit")
    ap.add_argument("--keep", help="keep the work folder here (for a look after a failure)")
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    a.program = os.path.abspath(a.program)
    missing = [t for t in TOOLS if shutil.which(t) is None]
    try:
        import libtorrent  # noqa: F401
        import Xlib  # noqa: F401
    except ImportError as e:
        missing.append(str(e))
    if missing:
        skip_or_fail("missing: " + ", ".join(missing))
    for i in range(a.runs):
        work = tempfile.mkdtemp(prefix="zv-desktop-user-")
        run = Run(a, work)
        try:
            run.run()
            log("run %d of %d passed" % (i + 1, a.runs))
            if a.keep:
                run.procs.stop_all()
                shutil.copytree(work, a.keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.bin", "*.sock"))
        except (Failure, subprocess.TimeoutExpired) as e:
            log("FAILED: %s" % e)
            log("program log tail:\n" + run.tail())
            if a.keep:
                run.procs.stop_all()
                shutil.copytree(work, a.keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.bin", "*.sock"))
            return 1
        finally:
            if run.x:
                try:
                    run.x.close()
                except Exception:  # the X server may be gone already
                    pass
            run.procs.stop_all()
            shutil.rmtree(work, ignore_errors=True)
    return 0


T0 = time.monotonic()
if __name__ == "__main__":
    sys.exit(main())
