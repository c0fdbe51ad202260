#!/usr/bin/env python3
"""Times korvane against `cp -r` and a perl one-liner on the generated reply sets.

Usage: bench.py MEASURE KORVANE DATA_DIR [RUNS] [SET...]

MEASURE is the built measure.cpp.
"""
import os
import shutil
import statistics
import subprocess
import sys

SYSROOT = "/home/dev/sysroots/armv7"
WORKSPACE = "/home/dev/src/project"
REPLY = ".cmake/api/v1/reply"
MEASURE = None

# The four rules as a user would write them; cache files are plain text here.
PERL_RULES = (
    r'BEGIN { $^I = ""; @ARGV = glob(".cmake/api/v1/reply/*") }'
    r' s{(/opt/cross/[^/]+/sys-root)?(/usr/(local/)?include\b)}{$ENV{KSYS}$2}g;'
    r' s{(?<!-specs=)(/opt/cross/[^/]+/sys-root)?(/usr/lib(64)?\b)}{$ENV{KSYS}$2}g;'
    r' s{(/opt/cross/[^/]+/sys-root)?(/usr/share\b)}{$ENV{KSYS}$2}g;'
    r' s{/workspace}{$ENV{KWS}}g')


def commands(korvane):
    return {
        "korvane": [korvane, SYSROOT, WORKSPACE],
        "cp -r": ["cp", "-r", REPLY, "reply-copy"],
        "perl": ["perl", "-0777", "-pe", PERL_RULES],
    }


def fresh_copy(pristine, work):
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cp", "-a", pristine, work], check=True)


def timed(argv, cwd):
    """Wall seconds and peak resident memory (MB) of one run."""
    env = dict(os.environ, KSYS=SYSROOT, KWS=WORKSPACE)
    done = subprocess.run([MEASURE] + argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), done.stderr))
    wall, rss = done.stderr.split()[-2:]
    return float(wall), int(rss) / 1024.0


def reply_stats(directory):
    sizes = [os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory)]
    return len(sizes), sum(sizes), max(sizes)


def read_outputs(work):
    reply = os.path.join(work, REPLY)
    out = {}
    for name in os.listdir(reply):
        if not name.startswith("cache-"):
            with open(os.path.join(reply, name), "rb") as f:
                out[name] = f.read()
    return out


def check_same_output(cmds, pristine, work):
    """Korvane and perl agree on every file but the cache replies."""
    fresh_copy(pristine, work)
    timed(cmds["korvane"], work)
    mapped = read_outputs(work)
    fresh_copy(pristine, work)
    timed(cmds["perl"], work)
    if mapped != read_outputs(work):
        sys.exit("korvane and perl disagree on %s" % pristine)


def bench_set(name, pristine, work, cmds, runs):
    files, total, largest = reply_stats(os.path.join(pristine, REPLY))
    check_same_output(cmds, pristine, work)
    results = {tool: [] for tool in cmds}
    for run in range(runs + 1):  # the first round is the warm-up
        for tool, argv in cmds.items():
            fresh_copy(pristine, work)
            measured = timed(argv, work)
            if run:
                results[tool].append(measured)
    shutil.rmtree(work, ignore_errors=True)

    print("\n%s: %d files, %.1f MB, largest %.1f MB; median of %d runs"
          % (name, files, total / 1e6, largest / 1e6, runs))
    print("  %-8s %9s %8s %10s %11s" % ("", "wall s", "/ cp", "MB/s", "max RSS MB"))
    floor = statistics.median(t for t, _ in results["cp -r"])
    for tool, measured in results.items():
        wall = statistics.median(t for t, _ in measured)
        rss = max(m for _, m in measured)
        print("  %-8s %9.3f %8.2f %10.0f %11.1f" % (tool, wall, wall / floor, total / 1e6 / wall, rss))
    korvane = statistics.median(t for t, _ in results["korvane"])
    perl = statistics.median(t for t, _ in results["perl"])
    print("  perl / korvane: %.1f" % (perl / korvane))
    sys.stdout.flush()


def main():
    global MEASURE
    MEASURE = os.path.abspath(sys.argv[1])
    korvane = os.path.abspath(sys.argv[2])
    data = os.path.abspath(sys.argv[3])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    sets = sys.argv[5:] or ["chain", "small", "huge"]
    cmds = commands(korvane)
    print("korvane: %s\nsysroot %s, workspace %s" % (korvane, SYSROOT, WORKSPACE))
    for name in sets:
        bench_set(name, os.path.join(data, name, "build"), os.path.join(data, name, "work"), cmds, runs)


if __name__ == "__main__":
    main()
