#!/usr/bin/env python3
"""Prints a short account of each failed test of the last ctest runs.

A failing end-to-end test prints its processes' whole logs, and a run's output
is often read from its end only (a CI page that keeps the tail): this repeats,
after everything else, the lines that say what failed. For a GoogleTest case
that is each "file:line: Failure" with the lines after it; for any other test
the end of its output.

usage: failure_digest.py BUILD_DIR [BUILD_DIR ...]
"""

import re
import sys
from pathlib import Path

FAILURE_CONTEXT = 8  # lines kept after a "Failure" line
TAIL = 25  # lines kept from the end of an output without one
PER_TEST = 60  # lines at most for one test
WIDTH = 300  # characters at most for one line

HEADER = re.compile(r"^\d+/\d+ Test: (.+)$")
FAILURE = re.compile(r"^\S+:\d+: Failure$")


def cut(line):
    return line if len(line) <= WIDTH else line[:WIDTH] + " [...]"


def blocks(log):
    """(test name, output lines, passed) of each test in a LastTest.log."""
    name, output, inside = None, [], False
    for line in log.splitlines():
        m = HEADER.match(line)
        if m:
            name, output, inside = m.group(1), [], False
        elif name is None:
            continue
        elif line == "Output:":
            inside = True
        elif line == "<end of output>":
            inside = False
        elif inside:
            if line != "-" * 58 or output:
                output.append(line)
        elif line.startswith("Test Passed.") or line.startswith("Test Failed") or line.startswith("Test Not Run"):
            yield name, output, line.startswith("Test Passed.")
            name = None


def digest(output):
    kept = []
    for i, line in enumerate(output):
        if FAILURE.match(line):
            kept.extend(output[i : i + 1 + FAILURE_CONTEXT])
            kept.append("")
    if not kept:
        kept = output[-TAIL:]
    if len(kept) > PER_TEST:
        kept = kept[:PER_TEST] + [f"[{len(kept) - PER_TEST} more lines]"]
    return [cut(line) for line in kept]


def main(argv):
    printed = False
    for build in argv[1:]:
        log = Path(build, "Testing", "Temporary", "LastTest.log")
        if not log.is_file():
            continue
        for name, output, passed in blocks(log.read_text(errors="replace")):
            if passed:
                continue
            if not printed:
                print("==== what failed, once more (the whole output is above)")
                printed = True
            print(f"---- {name} ({build})")
            for line in digest(output):
                print("  " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
