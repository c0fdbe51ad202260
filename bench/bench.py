#!/usr/bin/env python3
"""Times korvane against the floors of its own I/O, `cp -r` and a perl
one-liner on the generated reply sets, for a reply just written ("fresh", as
after a configure) and for one already on disk ("synced").

Usage: bench.py BIN_DIR KORVANE DATA_DIR [RUNS] [SET...]

Without SET names it runs every set but cc1g, which runs when named.

BIN_DIR holds the built helpers korvane_bench_measure, korvane_bench_floor
and korvane_bench_rules.

Korvane runs with --jobs at the machine's cores and at 2 where its --help
lists the option, and once without it otherwise. The safe floor (the floor
program's crash-safe exchange, "-S E") runs at the same thread counts, and
korvane is judged against it at the same count. Of the older floors (one
thread, no writeback wait) "exchange" runs; KORVANE_BENCH_FLOORS names others
("exchange rename directory"). On the sets of one large file the safe floor
that streams ("--stream", each worker reading and writing through a buffer of
1 MiB) runs too, at korvane's thread counts. A dry run of korvane
(--dry-run) runs on every set at the machine's cores.

Every tool runs on its own fresh copy, the tools taking turns; the check that
korvane and perl agree comes first and warms up, and perl, slow and only a
point of reference, runs only there (once, fresh). Per tool it prints the
median wall time, over the safe floor at the machine's cores and over `cp -r`,
the spread ((max - min) / median of the wall times, which says how noisy the
machine was), the throughput, the peak resident memory, and the median
processor time (user and system), which other work on the machine disturbs
less than the wall time. Then korvane's peak resident memory on the set,
fresh and synced, against the goal of 100 MB whatever the size of the
largest file.
On the chain set korvane also runs with host paths below a folder with a space
("quoted"), which the command lines then quote, beside the plain ones.
At the end comes a table of every set for bench/README.md.
"""
import concurrent.futures
import hashlib
import os
import statistics
import subprocess
import sys

SYSROOT = "/home/dev/sysroots/armv7"
WORKSPACE = "/home/dev/src/project"
# The same places below a folder with a space, which command lines must quote:
# timed on the chain set beside the plain ones.
QUOTED = tuple(p.replace("/home/dev/", "/home/dev/my projects/") for p in (SYSROOT, WORKSPACE))
REPLY = ".cmake/api/v1/reply"
MODES = ("fresh", "synced")
CORES = len(os.sched_getaffinity(0))
JOBS = sorted({CORES, 2}, reverse=True)
# The safe floor also runs at these counts, and the best of all its counts is
# shown beside it: bound by the disk and its committer, the floor can be
# slower on all the cores than on a few.
FLOOR_JOBS = sorted({CORES, 8, 4, 2} if CORES > 8 else {CORES, 2}, reverse=True)
BEST_FLOOR = "best safe floor"
# Sets whose compile_commands.json korvane maps too (--compile-commands).
COMPILE_COMMANDS_SETS = ("llvm", "cc200", "cc1g")
COMPILE_COMMANDS = "compile_commands.json"
# Its name in the sizes file, as the floor and korvane's record know it.
COMPILE_COMMANDS_NAME = "../../../../compile_commands.json"
# Files a batch of the safe floor waits for at once.
SAFE_BATCH = 64
# The sets run without SET names: cc1g (1 GB, 3 GB of disk while it runs)
# only when named.
DEFAULT_SETS = ["chain", "small", "huge", "cache", "llvm", "cc200"]
# Sets of one large file, on which the safe floor that streams each file
# through a buffer of STREAM_BYTES runs beside the others. Korvane's dry run,
# whose memory must stay as flat, runs on every set.
STREAM_SETS = ("huge", "cache", "cc200", "cc1g")
STREAM_BYTES = 1 << 20
# The floors of the single-threaded pass without the writeback wait, for
# comparison: "exchange" is the way of the pass before it waited; "rename" and
# "directory" (which cost a minute or two more on the small set) run when named
# in KORVANE_BENCH_FLOORS, for example "exchange rename directory".
OLD_FLOORS = tuple(os.environ.get("KORVANE_BENCH_FLOORS", "exchange").split())
# Korvane over the safe floor at the same thread count, at most (wall time).
GOALS = {"chain": 1.25, "small": 1.25, "cache": 3.0, "llvm": 1.25}
# Korvane over the safe floor that streams at the same thread count, at most.
STREAM_GOALS = {"huge": 1.25, "cc200": 1.25, "cc1g": 1.25}
# Korvane's peak resident memory on every set, at most, whatever the size of
# its largest file (MB).
MEMORY_GOAL = 100
# Korvane over `cp -r` on a fresh chain, at most.
CP_GOAL = 2.5
BIN = None


def helper(name):
    return os.path.join(BIN, "korvane_bench_" + name)


def perl_rules(compile_commands):
    """The reply-file rules as a perl program, from the tool's own patterns;
    on compile_commands.json too where `compile_commands`."""
    patterns = subprocess.run([helper("rules")], check=True, capture_output=True,
                              text=True).stdout.split("\n")[:3]
    substitutions = "".join(" s{%s}{$ENV{KSYS}$2}g;" % p for p in patterns)
    files = '".cmake/api/v1/reply/*"' + (', "%s"' % COMPILE_COMMANDS if compile_commands else "")
    return ('BEGIN { $^I = ""; @ARGV = map { glob } (%s) }' % files
            + substitutions + " s{/workspace}{$ENV{KWS}}g")


def has_jobs_option(korvane):
    shown = subprocess.run([korvane, "--help"], capture_output=True, text=True)
    return "--jobs" in shown.stdout + shown.stderr


def korvane_name(jobs, with_jobs):
    return "korvane -j%d" % jobs if with_jobs else "korvane"


def safe_name(jobs):
    return "safe floor -j%d" % jobs


def stream_name(jobs):
    return "stream floor -j%d" % jobs


def dry_run_name(with_jobs):
    return korvane_name(JOBS[0], with_jobs) + " --dry-run"


def quoted_name():
    return korvane_name(JOBS[0], True) + " quoted"


def commands(name, korvane, sizes, with_jobs):
    compile_commands = name in COMPILE_COMMANDS_SETS
    cmds = {}
    also = ["--compile-commands"] if compile_commands else []
    floor_also = ["-C"] if compile_commands else []
    for jobs in JOBS if with_jobs else [None]:
        cmds[korvane_name(jobs, with_jobs)] = (
            [korvane] + (["--jobs", str(jobs)] if with_jobs else []) + also + [SYSROOT, WORKSPACE])
    for jobs in FLOOR_JOBS:
        cmds[safe_name(jobs)] = [helper("floor")] + floor_also + [
            "-j", str(jobs), "-B", str(SAFE_BATCH), "-S", "E", sizes]
    if name in STREAM_SETS:
        for jobs in JOBS:
            cmds[stream_name(jobs)] = [helper("floor")] + floor_also + [
                "--stream", str(STREAM_BYTES), "-j", str(jobs), "-B", str(SAFE_BATCH), "-S", "E",
                sizes]
    cmds[dry_run_name(with_jobs)] = (
        [korvane] + (["--jobs", str(JOBS[0])] if with_jobs else []) + also
        + ["--dry-run", SYSROOT, WORKSPACE])
    for floor in OLD_FLOORS:
        if not (compile_commands and floor == "directory"):
            cmds["floor " + floor] = [helper("floor")] + floor_also + [floor, sizes]
    if with_jobs and name == "chain":
        cmds[quoted_name()] = [korvane, "--jobs", str(JOBS[0])] + also + list(QUOTED)
    cmds["cp -r"] = ["cp", "-r", REPLY, "reply-copy"]
    if compile_commands:
        cmds["cp -r"] = ["sh", "-c", "cp -r %s reply-copy && cp %s copy-%s"
                         % (REPLY, COMPILE_COMMANDS, COMPILE_COMMANDS)]
    cmds["perl"] = ["perl", "-0777", "-pe", perl_rules(compile_commands)]
    return cmds


def remove_tree(path):
    """Removes `path`, its files unlinked on several threads: on a file system
    mounted with `discard` an unlink of data already on the disk waits for the
    discard, seconds for the small set on one thread."""
    if not os.path.isdir(path):
        return
    files, directories = [], []
    for parent, subdirectories, names in os.walk(path):
        files += [os.path.join(parent, n) for n in names]
        files += [os.path.join(parent, d) for d in subdirectories
                  if os.path.islink(os.path.join(parent, d))]
        directories.append(parent)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(os.unlink, files, chunksize=256))
    for directory in reversed(directories):
        os.rmdir(directory)


def fresh_copy(pristine, work, mode):
    remove_tree(work)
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


def size_and_digest(path):
    """A file's size and SHA-256, read a MiB at a time: the sets' largest
    files are too large to hold twice."""
    digest, size = hashlib.sha256(), 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
            size += len(block)
    return size, digest.digest()


def read_outputs(work, with_cache=False):
    """The size and digest of the reply's files by name (and of
    compile_commands.json by the name the floor knows it by)."""
    reply = os.path.join(work, REPLY)
    out = {}
    for name in os.listdir(reply):
        if with_cache or not name.startswith("cache-"):
            out[name] = size_and_digest(os.path.join(reply, name))
    if os.path.exists(os.path.join(work, COMPILE_COMMANDS)):
        out[COMPILE_COMMANDS_NAME] = size_and_digest(os.path.join(work, COMPILE_COMMANDS))
    return out


def check_and_size(korvane_argv, perl_argv, pristine, work, sizes):
    """Korvane and perl agree on every file but the cache replies; the sizes
    that korvane writes go to `sizes`, for the floors to write as many.
    Returns perl's figures: it runs only here, being slow and only a point of
    reference."""
    fresh_copy(pristine, work, "fresh")
    timed(korvane_argv, work)
    mapped = read_outputs(work, with_cache=True)
    with open(sizes, "w") as f:
        for name, (size, _) in sorted(mapped.items()):
            f.write("%d %s\n" % (size, name))
    fresh_copy(pristine, work, "fresh")
    measured = timed(perl_argv, work)
    perl = read_outputs(work)
    if {n: c for n, c in mapped.items() if not n.startswith("cache-")} != perl:
        sys.exit("korvane and perl disagree on %s" % pristine)
    return measured


def goal_text(ratio, goal):
    if goal is None:
        return "%.2f" % ratio
    return "%.2f (goal %.2f: %s)" % (ratio, goal, "met" if ratio <= goal else "MISSED")


def korvane_tools(name, with_jobs):
    """Korvane's runs on the set whose memory the goal holds: at each thread
    count, and the dry run."""
    tools = [korvane_name(jobs, with_jobs) for jobs in (JOBS if with_jobs else [None])]
    return tools + [dry_run_name(with_jobs)]


def bench_set(name, pristine, work, korvane, runs, with_jobs):
    """Runs every tool on the set and prints its figures; returns the medians
    and peaks for the closing table."""
    files, total, largest = reply_stats(os.path.join(pristine, REPLY))
    if name in COMPILE_COMMANDS_SETS:
        # compile_commands.json is mapped too, and may be the largest file.
        commands_size = os.path.getsize(os.path.join(pristine, COMPILE_COMMANDS))
        files, total, largest = files + 1, total + commands_size, max(largest, commands_size)
    sizes = work + ".sizes"
    cmds = commands(name, korvane, sizes, with_jobs)
    perl_argv = cmds.pop("perl")
    results = {(mode, tool): [] for mode in MODES for tool in cmds}
    # The copies go whatever happens: on cc1g each takes a GB or two.
    try:
        perl = check_and_size(next(iter(cmds.values())), perl_argv, pristine, work, sizes)
        results[("fresh", "perl (1 run)")] = [perl]
        # The check above was the warm-up: the binaries and the set are in memory.
        for _ in range(runs):
            for mode in MODES:
                for tool, argv in cmds.items():
                    fresh_copy(pristine, work, mode)
                    results[(mode, tool)].append(timed(argv, work))
    finally:
        remove_tree(work)
        if os.path.exists(sizes):
            os.remove(sizes)

    print("\n%s: %d files, %.1f MB, largest %.0f KB; median of %d runs"
          % (name, files, total / 1e6, largest / 1e3, runs))
    summary = {}
    for mode in MODES:
        med = {tool: statistics.median(m[0] for m in measured)
               for (case, tool), measured in results.items() if case == mode}
        cpu = {tool: statistics.median(m[2] for m in results[(mode, tool)]) for tool in med}
        rss = {tool: max(m[1] for m in results[(mode, tool)]) for tool in med}
        best = min((safe_name(jobs) for jobs in FLOOR_JOBS), key=lambda tool: med[tool])
        med[BEST_FLOOR], cpu[BEST_FLOOR] = med[best], cpu[best]
        summary[mode] = (med, cpu, best)
        floor = safe_name(JOBS[0])
        print("  %-22s %9s %8s %8s %8s %10s %11s %8s %8s" % (
            mode, "wall s", "/ safe", "/ cp", "spread", "MB/s", "max RSS MB", "cpu s", "/ safe"))
        for tool in med:
            if tool == BEST_FLOOR:
                continue
            walls = [m[0] for m in results[(mode, tool)]]
            print("  %-22s %9.3f %8.2f %8.2f %7.0f%% %10.0f %11.1f %8.3f %8.2f" % (
                tool, med[tool], med[tool] / med[floor], med[tool] / med["cp -r"],
                100 * (max(walls) - min(walls)) / med[tool], total / 1e6 / med[tool], rss[tool],
                cpu[tool], cpu[tool] / cpu[floor]))
        for jobs in JOBS:
            tool, safe = korvane_name(jobs, with_jobs), safe_name(jobs)
            print("  %s / %s: wall %s, cpu %.2f" % (
                tool if with_jobs else "korvane (no --jobs)", safe,
                goal_text(med[tool] / med[safe], GOALS.get(name)), cpu[tool] / cpu[safe]))
            if stream_name(jobs) in med:
                stream = stream_name(jobs)
                print("  %s / %s: wall %s, cpu %.2f" % (
                    tool if with_jobs else "korvane (no --jobs)", stream,
                    goal_text(med[tool] / med[stream], STREAM_GOALS.get(name)),
                    cpu[tool] / cpu[stream]))
        tool = korvane_name(JOBS[0], with_jobs)
        print("  %s / %s (%s): wall %s, cpu %.2f" % (
            tool, BEST_FLOOR, best, goal_text(med[tool] / med[BEST_FLOOR], GOALS.get(name)),
            cpu[tool] / cpu[BEST_FLOOR]))
        if quoted_name() in med:
            plain = korvane_name(JOBS[0], True)
            print("  %s / %s (host paths that command lines quote): wall %.2f, cpu %.2f" % (
                quoted_name(), plain, med[quoted_name()] / med[plain],
                cpu[quoted_name()] / cpu[plain]))
        if name == "chain" and mode == "fresh":
            for jobs in JOBS if with_jobs else [None]:
                tool = korvane_name(jobs, with_jobs)
                print("  %s / cp -r: %s" % (tool, goal_text(med[tool] / med["cp -r"], CP_GOAL)))
    peaks = {}
    for tool in korvane_tools(name, with_jobs):
        peaks[tool] = {mode: max(m[1] for m in results[(mode, tool)]) for mode in MODES}
        print("  %s peak: fresh %.0f MB, synced %.0f MB (largest file %.0f MB); goal %d MB: %s"
              % (tool, peaks[tool]["fresh"], peaks[tool]["synced"], largest / 2**20,
                 MEMORY_GOAL, "met" if max(peaks[tool].values()) <= MEMORY_GOAL else "MISSED"))
    sys.stdout.flush()
    return summary, peaks


def seconds(value):
    return "%.3f s" % value if value < 1 else "%.2f s" % value


def print_table(sets, with_jobs):
    """The figures of every set as bench/README.md's table: ratios only, each
    of two tools that ran side by side."""
    korvanes = [korvane_name(jobs, with_jobs) for jobs in (JOBS if with_jobs else [None])]
    short = ["korvane%s" % (" -j%d" % j if with_jobs else "") for j in JOBS]
    heads = ["%s / safe -j%d (wall, cpu)" % (short[i if with_jobs else 0], j)
             for i, j in enumerate(JOBS)]
    heads += ["%s / best safe (wall, cpu)" % short[0], "best safe floor",
              "best safe / safe -j%d" % JOBS[0]]
    heads += ["floor %s / safe -j%d" % (f, JOBS[0]) for f in OLD_FLOORS]
    heads += ["%s / cp -r" % short[0]]
    heads += ["%s / stream -j%d (wall, cpu)" % (short[0], JOBS[0])]
    heads += ["peak MB%s (goal %d)" % (" " + ", ".join("-j%d" % j for j in JOBS) if with_jobs
                                        else "", MEMORY_GOAL), "dry run peak MB"]
    print("\nFor bench/README.md (medians of wall and processor time):\n")
    print("| set, case | " + " | ".join(heads) + " |")
    print("|---|" + "--:|" * len(heads))
    for name, (summary, peaks) in sets:
        for mode in MODES:
            med, cpu, best = summary[mode]
            first = korvanes[0]
            cells = []
            for i, jobs in enumerate(JOBS):
                tool = korvanes[i if with_jobs else 0]
                cells.append("%.2f, %.2f" % (med[tool] / med[safe_name(jobs)],
                                             cpu[tool] / cpu[safe_name(jobs)]))
            cells.append("%.2f, %.2f" % (med[first] / med[BEST_FLOOR], cpu[first] / cpu[BEST_FLOOR]))
            cells.append(best.replace("safe floor ", ""))
            cells.append("%.2f" % (med[BEST_FLOOR] / med[safe_name(JOBS[0])]))
            cells += ["%.2f" % (med["floor " + f] / med[safe_name(JOBS[0])])
                      if "floor " + f in med else "" for f in OLD_FLOORS]
            cells.append("%.1f" % (med[first] / med["cp -r"]))
            stream = stream_name(JOBS[0])
            cells.append("%.2f, %.2f" % (med[first] / med[stream], cpu[first] / cpu[stream])
                         if stream in med else "")
            cells.append(", ".join("%.0f" % peaks[tool][mode] for tool in korvanes))
            dry = dry_run_name(with_jobs)
            cells.append("%.0f" % peaks[dry][mode] if dry in peaks else "")
            print("| %s, %s | %s |" % (name, mode, " | ".join(cells)))
    print("\nPeak resident memory of korvane (fresh, synced; goal %d MB): " % MEMORY_GOAL
          + "; ".join(
        "%s %s" % (name, ", ".join("%s %.0f MB, %.0f MB" % (
            tool.replace("korvane ", ""), p["fresh"], p["synced"]) for tool, p in peaks.items()))
        for name, (_, peaks) in sets))


def main():
    global BIN
    BIN = os.path.abspath(sys.argv[1])
    korvane = os.path.abspath(sys.argv[2])
    data = os.path.abspath(sys.argv[3])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    names = sys.argv[5:] or DEFAULT_SETS
    with_jobs = has_jobs_option(korvane)
    print("korvane: %s%s\nsysroot %s, workspace %s; %d cores" % (
        korvane, "" if with_jobs else " (no --jobs option: one thread)", SYSROOT, WORKSPACE,
        CORES))
    print("safe floor: the floor's crash-safe exchange, -j N -B %d -S E; / safe is over %s"
          % (SAFE_BATCH, safe_name(JOBS[0])))
    sets = []
    for name in names:
        sets.append((name, bench_set(name, os.path.join(data, name, "build"),
                                     os.path.join(data, name, "work"), korvane, runs,
                                     with_jobs)))
    print_table(sets, with_jobs)


if __name__ == "__main__":
    main()
