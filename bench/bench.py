#!/usr/bin/env python3
"""Times korvane against the floor of its own I/O, `cp -r` and a perl
one-liner on the generated reply sets, for a reply just written ("fresh", as
after a configure) and for one already on disk ("synced").

Usage: bench.py BIN_DIR KORVANE DATA_DIR [RUNS] [SET...]

BIN_DIR holds the built helpers korvane_bench_measure, korvane_bench_floor
and korvane_bench_rules.

Every tool runs on its own fresh copy, the tools taking turns, one warm-up
round first. Per tool it prints the median wall time, over the floor of
korvane's way of replacing and over `cp -r`, the spread ((max - min) / median
of the wall times, which says how noisy the machine was), the throughput, the
peak resident memory, and the median processor time (user and system), which
other work on the machine disturbs less than the wall time.
"""
import os
import shutil
import statistics
import subprocess
import sys

SYSROOT = "/home/dev/sysroots/armv7"
WORKSPACE = "/home/dev/src/project"
REPLY = ".cmake/api/v1/reply"
MODES = ("fresh", "synced")
# The floor of korvane's own way of replacing a file on this system first.
FLOORS = ("exchange", "rename", "directory")
BIN = None


def helper(name):
    return os.path.join(BIN, "korvane_bench_" + name)


def perl_rules():
    """The reply-file rules as a perl program, from the tool's own patterns."""
    patterns = subprocess.run([helper("rules")], check=True, capture_output=True,
                              text=True).stdout.split("\n")[:3]
    substitutions = "".join(" s{%s}{$ENV{KSYS}$2}g;" % p for p in patterns)
    return ('BEGIN { $^I = ""; @ARGV = glob(".cmake/api/v1/reply/*") }'
            + substitutions + " s{/workspace}{$ENV{KWS}}g")


def commands(korvane, sizes):
    cmds = {"korvane": [korvane, SYSROOT, WORKSPACE]}
    for floor in FLOORS:
        cmds["floor " + floor] = [helper("floor"), floor, sizes]
    cmds["cp -r"] = ["cp", "-r", REPLY, "reply-copy"]
    cmds["perl"] = ["perl", "-0777", "-pe", perl_rules()]
    return cmds


def fresh_copy(pristine, work, mode):
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cp", "-a", pristine, work], check=True)
    if mode == "synced":
        os.sync()


def timed(argv, cwd):
    """Wall seconds, peak resident memory (MB) and processor seconds of one run."""
    env = dict(os.environ, KSYS=SYSROOT, KWS=WORKSPACE)
    done = subprocess.run([helper("measure")] + argv, cwd=cwd, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), done.stderr))
    wall, rss, cpu = done.stderr.split()[-3:]
    return float(wall), int(rss) / 1024.0, float(cpu)


def reply_stats(directory):
    sizes = [os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory)]
    return len(sizes), sum(sizes), max(sizes)


def read_outputs(work, with_cache=False):
    reply = os.path.join(work, REPLY)
    out = {}
    for name in os.listdir(reply):
        if with_cache or not name.startswith("cache-"):
            with open(os.path.join(reply, name), "rb") as f:
                out[name] = f.read()
    return out


def check_and_size(cmds, pristine, work, sizes):
    """Korvane and perl agree on every file but the cache replies; the sizes
    that korvane writes go to `sizes`, for the floor to write as many."""
    fresh_copy(pristine, work, "fresh")
    timed(cmds["korvane"], work)
    mapped = read_outputs(work, with_cache=True)
    with open(sizes, "w") as f:
        for name, content in sorted(mapped.items()):
            f.write("%d %s\n" % (len(content), name))
    fresh_copy(pristine, work, "fresh")
    timed(cmds["perl"], work)
    perl = read_outputs(work)
    if {n: c for n, c in mapped.items() if not n.startswith("cache-")} != perl:
        sys.exit("korvane and perl disagree on %s" % pristine)


def bench_set(name, pristine, work, korvane, runs):
    files, total, largest = reply_stats(os.path.join(pristine, REPLY))
    sizes = work + ".sizes"
    cmds = commands(korvane, sizes)
    check_and_size(cmds, pristine, work, sizes)
    results = {(mode, tool): [] for mode in MODES for tool in cmds}
    for run in range(runs + 1):  # the first round is the warm-up
        for mode in MODES:
            for tool, argv in cmds.items():
                if tool == "perl" and mode == "synced":
                    continue  # slow, and the fresh case says enough
                fresh_copy(pristine, work, mode)
                measured = timed(argv, work)
                if run:
                    results[(mode, tool)].append(measured)
    shutil.rmtree(work, ignore_errors=True)
    os.remove(sizes)

    print("\n%s: %d files, %.1f MB, largest %.1f MB; median of %d runs"
          % (name, files, total / 1e6, largest / 1e6, runs))
    for mode in MODES:
        med = {tool: statistics.median(m[0] for m in results[(mode, tool)])
               for tool in cmds if results[(mode, tool)]}
        cpu = {tool: statistics.median(m[2] for m in results[(mode, tool)]) for tool in med}
        floor = med["floor " + FLOORS[0]]
        print("  %-15s %9s %8s %8s %8s %10s %11s %8s %8s" % (
            mode, "wall s", "/ floor", "/ cp", "spread", "MB/s", "max RSS MB", "cpu s",
            "/ floor"))
        for tool in med:
            walls = [m[0] for m in results[(mode, tool)]]
            rss = max(m[1] for m in results[(mode, tool)])
            print("  %-15s %9.3f %8.2f %8.2f %7.0f%% %10.0f %11.1f %8.3f %8.2f" % (
                tool, med[tool], med[tool] / floor, med[tool] / med["cp -r"],
                100 * (max(walls) - min(walls)) / med[tool], total / 1e6 / med[tool], rss,
                cpu[tool], cpu[tool] / cpu["floor " + FLOORS[0]]))
    rss = max(m[1] for mode in MODES for m in results[(mode, "korvane")])
    limit = 3 * largest / 2**20 + 50
    print("  korvane peak %.0f MB, %.2f x the largest file; limit 3 x + 50 MB = %.0f MB: %s"
          % (rss, rss * 2**20 / largest, limit, "within" if rss <= limit else "OVER"))
    sys.stdout.flush()


def main():
    global BIN
    BIN = os.path.abspath(sys.argv[1])
    korvane = os.path.abspath(sys.argv[2])
    data = os.path.abspath(sys.argv[3])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    sets = sys.argv[5:] or ["chain", "small", "huge", "cache"]
    print("korvane: %s\nsysroot %s, workspace %s" % (korvane, SYSROOT, WORKSPACE))
    print("floor: korvane's I/O alone; / floor is over \"floor %s\", korvane's way here"
          % FLOORS[0])
    for name in sets:
        bench_set(name, os.path.join(data, name, "build"), os.path.join(data, name, "work"),
                  korvane, runs)


if __name__ == "__main__":
    main()
