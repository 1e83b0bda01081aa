"""Pieces of a local swarm for the scripts that drive whole programs
(screenshots.py, the desktop end-to-end test): free ports, plain HTTP to
loopback, and opentracker in its whitelist mode."""
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_for(check, seconds, step=0.05):
    """True once check() is, False at the deadline."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return False


def http_get(url, timeout=2.0):
    # Straight to loopback, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return opener.open(url, timeout=timeout).read()


def start_opentracker(folder, info_hashes, port, start=None):
    """opentracker on 127.0.0.1:port serving only the torrents listed (hex info
    hashes), with its files in folder (made here). start(argv) starts the
    process (default: subprocess.Popen with its output discarded); its result
    is returned. opentracker chroots into the folder and runs as nobody:
    everything there, and the folder above it, is made readable for all, and
    the whitelist is named relative to it."""
    os.makedirs(folder)
    os.chmod(os.path.dirname(os.path.abspath(folder)), 0o755)
    os.chmod(folder, 0o755)
    with open(os.path.join(folder, "whitelist"), "w") as f:
        f.write("".join(h + "\n" for h in info_hashes))
    with open(os.path.join(folder, "opentracker.conf"), "w") as f:
        f.write("access.whitelist whitelist\ntracker.rootdir %s\n" % folder)
    for name in ("whitelist", "opentracker.conf"):
        os.chmod(os.path.join(folder, name), 0o644)
    argv = ["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port),
            "-f", os.path.join(folder, "opentracker.conf")]
    if start is None:
        return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return start(argv)


def opentracker_answers(port):
    try:
        http_get("http://127.0.0.1:%d/stats" % port, 0.5)
        return True
    except urllib.error.HTTPError:
        return True  # it answers (stats are not for everyone)
    except OSError:
        return False
