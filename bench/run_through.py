#!/usr/bin/env python3
"""bench/run_through.py [path/to/korvane] [RUNS]: Korvane standing in for
cmake against the runner called directly, side by side.

As root (the runner is tests/enter_workspace.sh, a mount namespace with the
project at /workspace). Each case runs RUNS times (default 20), the two sides
taking turns (each side first in every other round); the medians, their ratio and their difference are printed:

- `cmake --version` and `cmake -E capabilities` through Korvane, against the
  runner running the same command;
- a configure of examples/sample-project (with a query, Ninja) through
  Korvane, which maps the reply before it exits, against the runner's
  configure followed by a separate `korvane "" WORKSPACE` in the build
  directory.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENTER = os.path.join(ROOT, "tests", "enter_workspace.sh")


def timed(command, cwd, env=None):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def write_query(build):
    query = os.path.join(build, ".cmake", "api", "v1", "query", "client-bench")
    os.makedirs(query, exist_ok=True)
    with open(os.path.join(query, "query.json"), "w") as file:
        file.write('{"requests":[{"kind":"codemodel","version":2},'
                   '{"kind":"cache","version":2},{"kind":"cmakeFiles","version":1},'
                   '{"kind":"toolchains","version":1}]}')


def report(name, through, direct):
    a = statistics.median(through)
    b = statistics.median(direct)
    print(f"| {name} | {a * 1000:.1f} ms | {b * 1000:.1f} ms | {a / b:.3f} | "
          f"{(a - b) * 1000:+.1f} ms |")


def main():
    if os.geteuid() != 0:
        sys.exit("run_through.py: needs root (the runner enters a mount namespace)")
    korvane = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                              else os.path.join(ROOT, "build", "release", "app", "korvane"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory(prefix="korvane-bench-ide-") as scratch:
        project = os.path.join(scratch, "project")
        shutil.copytree(os.path.join(ROOT, "examples", "sample-project"), project)
        with open(os.path.join(project, "korvane.json"), "w") as file:
            file.write('{"runner": ["sh", "%s", "%s", "{cwd}"], "workspace": "%s"}'
                       % (ENTER, project, project))
        ide = os.path.join(scratch, "ide")
        os.mkdir(ide)
        os.symlink(korvane, os.path.join(ide, "cmake"))
        cmake = os.path.join(ide, "cmake")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        direct = ["sh", ENTER, project, "/workspace"]

        print(f"korvane: {korvane}; {runs} runs each, taking turns; medians\n")
        print("| case | through Korvane | runner directly | ratio | difference |")
        print("|---|--:|--:|--:|--:|")
        for name, arguments in (("cmake --version", ["--version"]),
                                ("cmake -E capabilities", ["-E", "capabilities"])):
            through, plain = [], []
            for round in range(runs):
                # Each side goes first in every other round.
                sides = [(through, [cmake] + arguments), (plain, direct + ["cmake"] + arguments)]
                for times, command in sides[::1 if round % 2 == 0 else -1]:
                    times.append(timed(command, project, env))
            report(name, through, plain)

        build = os.path.join(project, "build")
        through, plain = [], []
        for _ in range(runs):
            shutil.rmtree(build, ignore_errors=True)
            write_query(build)
            through.append(timed([cmake, "-S", project, "-B", build, "-G", "Ninja"],
                                 project, env))
            shutil.rmtree(build)
            write_query(build)
            plain.append(timed(direct + ["cmake", "-S", "/workspace", "-B", "/workspace/build",
                                         "-G", "Ninja"], project, env)
                         + timed([korvane, "", project], build, env))
        report("configure of the sample project (+ korvane)", through, plain)


if __name__ == "__main__":
    main()
