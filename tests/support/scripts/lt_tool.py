#!/usr/bin/python3
"""Torrent making and reading with libtorrent, for the test harness.

  lt_tool.py create --source PATH --out FILE --piece-length N [--announce URL]...
                    [--private] [--comment TEXT] [--hybrid]
      Writes a v1-only torrent (no pad files, no v2 tree); with --hybrid a v1+v2
      one whose files are aligned to pieces by pad files. Files of a folder are
      listed in byte order of their relative path, as mktorrent lists them, so
      both tools give the same info hash for the same data and piece length.
  lt_tool.py info FILE
      Prints "key value" lines: info_hash (v1, hex), piece_length, num_pieces,
      total_size, private (0/1), pieces_sha1 (SHA-1 of the concatenated piece
      hashes, hex), name, then one "file OFFSET SIZE PATH" line per file in
      torrent order (PATH includes the torrent's name for multi-file torrents).
"""
import argparse
import hashlib
import os
import sys

import libtorrent as lt


def create(a):
    src = os.path.abspath(a.source)
    parent = os.path.dirname(src)
    fs = lt.file_storage()
    if os.path.isdir(src):
        entries = []
        for root, dirs, files in os.walk(src):
            for f in files:
                full = os.path.join(root, f)
                rel = os.path.relpath(full, parent)
                entries.append((rel.encode(), rel, os.path.getsize(full)))
        entries.sort()
        for _, rel, size in entries:
            fs.add_file(rel, size)
    else:
        fs.add_file(os.path.basename(src), os.path.getsize(src))
    # --hybrid: libtorrent's default, v1 and v2 in one, with pad files that
    # align every file to a piece.
    ct = lt.create_torrent(fs, a.piece_length, flags=0 if a.hybrid else lt.create_torrent.v1_only)
    for i, url in enumerate(a.announce):
        ct.add_tracker(url, i)
    if a.private:
        ct.set_priv(True)
    if a.comment:
        ct.set_comment(a.comment)
    ct.set_creator("zvtest")
    lt.set_piece_hashes(ct, parent)
    with open(a.out, "wb") as f:
        f.write(lt.bencode(ct.generate()))


def info(a):
    ti = lt.torrent_info(a.file)
    fs = ti.files()
    pieces = b"".join(bytes(ti.hash_for_piece(i)) for i in range(ti.num_pieces()))
    out = [
        "info_hash %s" % ti.info_hashes().v1,
        "piece_length %d" % ti.piece_length(),
        "num_pieces %d" % ti.num_pieces(),
        "total_size %d" % ti.total_size(),
        "private %d" % (1 if ti.priv() else 0),
        "pieces_sha1 %s" % hashlib.sha1(pieces).hexdigest(),
        "name %s" % ti.name(),
    ]
    for i in range(fs.num_files()):
        out.append("file %d %d %s" % (fs.file_offset(i), fs.file_size(i), fs.file_path(i)))
    print("\n".join(out))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("create")
    c.add_argument("--source", required=True)
    c.add_argument("--out", required=True)
    c.add_argument("--piece-length", type=int, required=True)
    c.add_argument("--announce", action="append", default=[])
    c.add_argument("--private", action="store_true")
    c.add_argument("--hybrid", action="store_true")
    c.add_argument("--comment", default="")
    i = sub.add_parser("info")
    i.add_argument("file")
    a = ap.parse_args()
    try:
        create(a) if a.cmd == "create" else info(a)
    except Exception as e:  # a clear one-line reason for the C++ side
        print("lt_tool: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
