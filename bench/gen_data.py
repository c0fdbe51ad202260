#!/usr/bin/env python3
"""Generates the benchmark's reply sets below DATA_DIR.

  chain/  the real reply of a project of 1,000 shared libraries that link in
          chains of 100, each adding include and link directories for all that
          follow it
  small/  about 25,000 small files, copies of a small project's real reply,
          each made distinct by a member of its own and named after its
          content as CMake names them
  huge/   one synthetic target reply of about 200 MB, its name carrying no
          content hash
  cache/  one synthetic cache reply of about 300 MB, laid out as CMake writes
          it, whose entries hold lists of paths, named after its content
  llvm/   the real reply and compile_commands.json of a generated project
          with the shape of LLVM's with its subprojects: about 7,400 reply
          files, 40 MB, most of them small, and a 10 MB compile_commands.json
          of about 8,000 entries
  cc200/  a small real reply (of a project of 20 libraries configured at
          /workspace) and a compile_commands.json of about 200 MB, its
          entries shaped like the llvm set's
  cc1g/   the same with a compile_commands.json of about 1 GB; made only
          when named

Each set is DATA_DIR/NAME/build with .cmake/api/v1/{query,reply}; a set that
is complete (a "done" marker naming the set's current version) is kept, so
later runs reuse it. Without SET names, every set but the opt-in ones
(cc1g) is made.

  gen_data.py DATA_DIR [SET...]
"""
import hashlib
import re
import os
import shutil
import subprocess
import sys

REPLY = ".cmake/api/v1/reply"
QUERIES = ("codemodel-v2", "cache-v2", "cmakeFiles-v1", "toolchains-v1")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def add_query(build):
    for q in QUERIES:
        write(os.path.join(build, ".cmake/api/v1/query", q), "")


def project(source, count, chain, include_dirs, link_dirs):
    """A C project of `count` shared libraries, each with `include_dirs` include
    and `link_dirs` link directories, their kinds taken in turn. The libraries
    form chains of `chain`: each links the one before it PUBLIC, so the
    directories add up along a chain. (One chain of 1,000 takes CMake most of
    an hour to configure; ten of 100 take a minute or two.)"""
    include_kinds = ["/usr/include/%s/d%d", "/usr/local/include/%s/d%d",
                     "/opt/cross/armv7/sys-root/usr/include/%s/d%d",
                     "/workspace/modules/%s/include/d%d"]
    link_kinds = ["/usr/lib/%s/d%d", "/usr/lib64/%s/d%d",
                  "/opt/cross/armv7/sys-root/usr/lib/%s/d%d"]
    lines = ["cmake_minimum_required(VERSION 3.21)",
             "project(Bench LANGUAGES C)"]
    for k in range(count):
        name = "lib%04d" % k
        write(os.path.join(source, "src", name + ".c"), "int %s(void) { return %d; }\n" % (name, k))
        lines.append("add_library(%s SHARED src/%s.c)" % (name, name))
        inc = [include_kinds[(k + d) % len(include_kinds)] % (name, d) for d in range(include_dirs)]
        lines.append("target_include_directories(%s PUBLIC %s)" % (name, " ".join(inc)))
        lnk = [link_kinds[(k + d) % len(link_kinds)] % (name, d) for d in range(link_dirs)]
        lines.append("target_link_directories(%s PUBLIC %s)" % (name, " ".join(lnk)))
        lines.append("target_compile_definitions(%s PRIVATE DATA_DIR=\"/usr/share/%s\")" % (name, name))
        if chain and k % chain:
            lines.append("target_link_libraries(%s PUBLIC lib%04d)" % (name, k - 1))
    write(os.path.join(source, "CMakeLists.txt"), "\n".join(lines) + "\n")


def configure(root, count, chain, include_dirs, link_dirs):
    source = os.path.join(root, "source")
    build = os.path.join(root, "build")
    shutil.rmtree(root, ignore_errors=True)
    project(source, count, chain, include_dirs, link_dirs)
    add_query(build)
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, ".cmake/api/v1/reply")


def size_of(directory):
    names = os.listdir(directory)
    return len(names), sum(os.path.getsize(os.path.join(directory, n)) for n in names)


def chain_set(root):
    configure(root, 1000, 100, 16, 8)


def hash_name(name, digest):
    """`name` with the 20 hexadecimal digits before ".json" replaced by the
    content's, as CMake names the files it names after their content (so that
    korvane checks their content on a first run)."""
    return "%s-%s.json" % (name[:-len(".json")].rpartition("-")[0], digest.hexdigest()[:20])


def small_set(root, files=25000):
    template = configure(root + ".template", 40, 0, 24, 9)
    names = sorted(n for n in os.listdir(template) if not n.startswith("index-"))
    reply = empty_reply(root)
    for i in range(files):
        name = names[i % len(names)]
        with open(os.path.join(template, name), "rb") as f:
            content = f.read()
        # A member of its own makes each copy distinct, so it gets a name of its own.
        assert content.startswith(b"{\n")
        content = b'{\n\t"benchCopy" : %d,\n' % i + content[2:]
        with open(os.path.join(reply, hash_name(name, hashlib.sha3_256(content))), "wb") as f:
            f.write(content)
    shutil.rmtree(root + ".template")


def empty_reply(root):
    """A new build directory below `root` with the queries and an empty reply."""
    build = os.path.join(root, "build")
    shutil.rmtree(root, ignore_errors=True)
    add_query(build)
    reply = os.path.join(build, ".cmake/api/v1/reply")
    os.makedirs(reply)
    return reply


def huge_set(root, target_bytes=200 * 1000 * 1000):
    reply = empty_reply(root)
    paths = ["/usr/include/pkg%d", "/usr/local/include/pkg%d", "/opt/cross/armv7/sys-root/usr/include/pkg%d",
             "/workspace/src/module%d/include", "/usr/lib/pkg%d", "/usr/lib64/pkg%d",
             "/opt/cross/armv7/sys-root/usr/lib/pkg%d", "/usr/share/pkg%d/data", "/home/user/.cache/pkg%d",
             "/usr/libexec/pkg%d", "/usr/include_old/pkg%d", "/opt/vendor/pkg%d/include"]
    with open(os.path.join(reply, "target-huge-Release-0123456789abcdef.json"), "w") as f:
        f.write('{\n\t"compileGroups" : \n\t[\n\t\t{\n\t\t\t"includes" : \n\t\t\t[\n')
        written, i = 0, 0
        chunk = []
        while written < target_bytes:
            line = '\t\t\t\t{\n\t\t\t\t\t"backtrace" : %d,\n\t\t\t\t\t"path" : "%s"\n\t\t\t\t},\n' % (
                i % 97, paths[i % len(paths)] % i)
            chunk.append(line)
            written += len(line)
            i += 1
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        f.write('\t\t\t\t{\n\t\t\t\t\t"path" : "/usr/include"\n\t\t\t\t}\n\t\t\t]\n\t\t}\n\t],\n'
                '\t"name" : "huge",\n\t"type" : "SHARED_LIBRARY"\n}\n')


def cache_set(root, target_bytes=294 * 1000 * 1000):
    reply = empty_reply(root)
    dirs = ["/usr/include/pkg%d", "/opt/cross/armv7/sys-root/usr/lib/pkg%d", "/workspace/lib%d/include",
            "/usr/share/pkg%d/cmake", "/usr/lib64/pkg%d", "/home/user/.local/pkg%d"]
    entry = ('\t\t{\n\t\t\t"name" : "%s",\n\t\t\t"properties" : \n\t\t\t[\n'
             '\t\t\t\t{\n\t\t\t\t\t"name" : "HELPSTRING",\n'
             '\t\t\t\t\t"value" : "Directories of %s, for example /usr/include"\n\t\t\t\t}\n'
             '\t\t\t],\n\t\t\t"type" : "%s",\n\t\t\t"value" : "%s"\n\t\t}')
    digest = hashlib.sha3_256()
    path = os.path.join(reply, "cache-v2-0123456789abcdef0123.json")
    with open(path, "w") as f:
        def emit(text):
            f.write(text)
            digest.update(text.encode())
        emit('{\n\t"entries" : \n\t[\n')
        written, i = 0, 0
        chunk = []
        while written < target_bytes:
            name = "Pkg%d_INCLUDE_DIRS" % i if i % 3 else "Pkg%d_LIBRARY" % i
            value = ";".join(dirs[(i + d) % len(dirs)] % (i + d) for d in range(1 + i % 12))
            text = entry % (name, name, "PATH" if i % 3 else "FILEPATH", value)
            chunk.append(text)
            written += len(text) + 2
            i += 1
            if len(chunk) == 10000:
                emit(",\n".join(chunk) + ",\n")
                chunk = []
        emit(",\n".join(chunk + [entry % ("CMAKE_ROOT", "CMAKE_ROOT", "INTERNAL", "/usr/share/cmake-3.25")]))
        emit('\n\t],\n\t"kind" : "cache",\n\t"version" : \n\t{\n\t\t"major" : 2,\n'
             '\t\t"minor" : 0\n\t}\n}\n')
    os.rename(path, os.path.join(reply, hash_name(os.path.basename(path), digest)))


def llvm_project(source, rng):
    """A C++ project shaped like LLVM's with ten subprojects: about 2,400
    directories, 1,700 libraries and programs whose sources follow a long
    tail (most have a few, some hundreds; about 8,000 in all), each with the
    include directories and definitions of a large project, and 3,300 custom
    targets (LLVM's install and generation targets), which make many small
    reply files."""
    projects = ["llvm", "clang", "clang-tools-extra", "lld", "lldb", "mlir", "polly",
                "openmp", "compiler-rt", "libcxx", "libunwind"]
    lines = ["cmake_minimum_required(VERSION 3.21)", "project(Large LANGUAGES CXX)"]
    directories, libraries, customs = 2400, 1700, 3300
    # Sources of each library: a long tail that sums to about 8,000.
    counts = [1 + int(rng.paretovariate(1.3)) for _ in range(libraries)]
    counts = [min(c, 400) for c in counts]
    scale = 8000 / sum(counts)
    counts = [max(1, round(c * scale)) for c in counts]
    placed = [[] for _ in range(directories)]
    static_libraries = []
    for k in range(libraries):
        placed[k * directories // libraries].append(("lib", k))
    for k in range(customs):
        placed[rng.randrange(directories)].append(("custom", k))
    for d in range(directories):
        project_name = projects[d % len(projects)]
        directory = "%s/d%04d" % (project_name, d)
        # The top directory is llvm's; the other projects lie beside it, so
        # that the reply names their files by absolute paths, as LLVM's does.
        if project_name == "llvm":
            lines.append("add_subdirectory(d%04d)" % d)
        else:
            lines.append("add_subdirectory(../%s %s)" % (directory, directory))
        body = []
        for kind, k in placed[d]:
            if kind == "custom":
                body.append("add_custom_target(install-t%04d COMMAND ${CMAKE_COMMAND} -E echo "
                            "/workspace/%s/include/t%04d)" % (k, project_name, k))
                continue
            name = "%sT%04d" % (project_name.replace("-", "_").title().replace("_", ""), k)
            sources = ["s%04d_%d.cpp" % (k, i) for i in range(counts[k])]
            for source_name in sources:
                write(os.path.join(source, directory, source_name), "int f%d;\n" % k)
            # Two in five are programs (tools, tests) that link a dozen
            # libraries and what those link, as LLVM's do.
            program = k % 5 in (1, 3) and k > 40
            if program:
                body.append("add_executable(%s %s)" % (name, " ".join(sources)))
                body.append("target_link_libraries(%s PRIVATE %s)" % (
                    name, " ".join(rng.sample(static_libraries[-400:], 32))))
            else:
                body.append("add_library(%s STATIC %s)" % (name, " ".join(sources)))
            includes = ["/workspace/%s/lib/part%d" % (project_name, k % 40), "/usr/include/libxml2",
                        "/opt/cross/armv7/sys-root/usr/include/c++/12"]
            includes += ["/workspace/%s/lib/sub%d/include" % (project_name, (k + i) % 97) for i in range(3 + k % 8)]
            body.append("target_include_directories(%s PRIVATE %s)" % (name, " ".join(includes)))
            if not program:
                body.append("target_include_directories(%s PUBLIC /workspace/%s/include "
                            "/workspace/build/%s/include)" % (name, project_name, project_name))
                if k % 8 and static_libraries:
                    body.append("target_link_libraries(%s PUBLIC %s)" % (name, static_libraries[-1]))
                static_libraries.append(name)
            body.append("target_compile_definitions(%s PRIVATE _GNU_SOURCE __STDC_CONSTANT_MACROS "
                        "__STDC_FORMAT_MACROS __STDC_LIMIT_MACROS DATA_DIR=\\\"/usr/share/%s\\\")"
                        % (name, project_name))
            body.append("target_compile_options(%s PRIVATE -fno-exceptions -fno-rtti -Wall -Wextra "
                        "-Wno-unused-parameter -Wwrite-strings -Wcast-qual)" % name)
        write(os.path.join(source, directory, "CMakeLists.txt"), "\n".join(body) + "\n")
    write(os.path.join(source, "llvm", "CMakeLists.txt"), "\n".join(lines) + "\n")


def relocate(build, replacements):
    """Rewrites the reply below `build` and its compile_commands.json as if
    configured where `replacements` say (as LLVM's reply configured at
    /workspace in a container is, every file naming it), the files named after
    their content named again after the new content, and the names that the
    codemodel and the index give updated."""
    reply = os.path.join(build, REPLY)
    renamed = {}
    hashed = re.compile(r"[A-Za-z0-9_.+-]+-[0-9a-f]{20}\.json")

    def rewrite(path):
        with open(path) as f:
            text = f.read()
        for old, new in replacements:
            text = text.replace(old, new)
        return hashed.sub(lambda m: renamed.get(m.group(0), m.group(0)), text)

    # The files named by others first: targets and directories, then what the
    # index names besides the codemodel, then the codemodel, then the index.
    def rank(name):
        return (0 if name.startswith(("target-", "directory-")) else
                2 if name.startswith("codemodel-") else 3 if name.startswith("index-") else 1)
    for name in sorted(os.listdir(reply), key=rank):
        text = rewrite(os.path.join(reply, name))
        os.remove(os.path.join(reply, name))
        if hashed.fullmatch(name):
            renamed[name] = hash_name(name, hashlib.sha3_256(text.encode()))
        with open(os.path.join(reply, renamed.get(name, name)), "w") as f:
            f.write(text)
    commands = os.path.join(build, "compile_commands.json")
    text = rewrite(commands)
    with open(commands, "w") as f:
        f.write(text)


def llvm_set(root):
    import random
    source = os.path.join(root, "source")
    build = os.path.join(root, "build")
    shutil.rmtree(root, ignore_errors=True)
    llvm_project(source, random.Random(14))
    add_query(build)
    subprocess.run(["cmake", "-S", os.path.join(source, "llvm"), "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], check=True, stdout=subprocess.DEVNULL)
    # Only the reply and compile_commands.json are mapped; the rest of the
    # build directory would only make every copy slower.
    for name in os.listdir(build):
        if name not in (".cmake", "compile_commands.json"):
            path = os.path.join(build, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    shutil.rmtree(source)
    relocate(build, [(source, "/workspace/llvm-project"), (build, "/workspace/build")])


def write_compile_commands(path, target_bytes):
    """A compile_commands.json of about `target_bytes`, laid out as CMake
    writes it, of entries shaped like the llvm set's: C++ sources of the
    subprojects below /workspace/llvm-project built by Ninja in /workspace/build, each
    command with the definitions, include directories (-I below /workspace,
    -isystem below /usr/include and the sysroot) and flags of a large
    project."""
    projects = ["llvm", "clang", "clang-tools-extra", "lld", "lldb", "mlir", "polly",
                "openmp", "compiler-rt", "libcxx", "libunwind"]
    entry = ('{\n  "directory": "/workspace/build",\n'
             '  "command": "/usr/bin/c++ -D_GNU_SOURCE -D__STDC_CONSTANT_MACROS '
             '-D__STDC_FORMAT_MACROS -D__STDC_LIMIT_MACROS -DDATA_DIR=\\\\\\"/usr/share/%(p)s\\\\\\" '
             '-I/workspace/build/%(d)s -I/workspace/llvm-project/%(d)s '
             '-I/workspace/llvm-project/%(p)s/include -I/workspace/build/%(p)s/include '
             '-I/workspace/%(p)s/lib/part%(part)d %(subs)s'
             '-isystem /usr/include/libxml2 -isystem /opt/cross/armv7/sys-root/usr/include/c++/12 '
             '-isystem /opt/cross/armv7/sys-root/usr/include/arm-linux-gnueabihf/c++/12 '
             '-isystem /opt/cross/armv7/sys-root/usr/include '
             '--sysroot=/opt/cross/armv7/sys-root -O3 -DNDEBUG -std=c++17 -fPIC '
             '-fno-exceptions -fno-rtti -Wall -Wextra -Wno-unused-parameter -Wwrite-strings '
             '-Wcast-qual -o %(d)s/CMakeFiles/%(t)s.dir/%(s)s.o -c /workspace/llvm-project/%(d)s/%(s)s",\n'
             '  "file": "/workspace/llvm-project/%(d)s/%(s)s",\n'
             '  "output": "%(d)s/CMakeFiles/%(t)s.dir/%(s)s.o"\n}')
    with open(path, "w") as f:
        f.write("[\n")
        written, i, chunk = 2, 0, []
        while written < target_bytes:
            k = i // 5
            p = projects[k % len(projects)]
            text = entry % {
                "d": "%s/d%04d" % (p, k % 2400), "p": p, "part": k % 40,
                "subs": "".join("-I/workspace/%s/lib/sub%d/include " % (p, (k + j) % 97)
                                for j in range(3 + k % 8)),
                "t": "%sT%05d" % (p.replace("-", "_").title().replace("_", ""), k),
                "s": "s%05d_%d.cpp" % (k, i % 5)}
            chunk.append(text)
            written += len(text) + 2
            i += 1
            if len(chunk) == 10000:
                f.write(",\n".join(chunk) + ",\n")
                chunk = []
        f.write(",\n".join(chunk) + "\n]\n")


def compile_commands_set(root, target_bytes):
    """A small real reply, configured and moved to /workspace as the llvm
    set's is, beside a compile_commands.json of about `target_bytes`."""
    source = os.path.join(root, "source")
    build = os.path.join(root, "build")
    shutil.rmtree(root, ignore_errors=True)
    project(source, 20, 10, 16, 8)
    add_query(build)
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    for name in os.listdir(build):
        if name != ".cmake":
            path = os.path.join(build, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    shutil.rmtree(source)
    write(os.path.join(build, "compile_commands.json"), "[\n]\n")
    relocate(build, [(source, "/workspace/project"), (build, "/workspace/build")])
    write_compile_commands(os.path.join(build, "compile_commands.json"), target_bytes)


SETS = {"chain": chain_set, "small": small_set, "huge": huge_set, "cache": cache_set,
        "llvm": llvm_set, "cc200": lambda root: compile_commands_set(root, 200 * 1000 * 1000),
        "cc1g": lambda root: compile_commands_set(root, 1000 * 1000 * 1000)}
# Made only when named: cc1g takes 3 GB of disk while it runs.
OPT_IN = ("cc1g",)
# A set whose "done" marker holds another version is made again.
VERSIONS = {"chain": "", "small": "2", "huge": "", "cache": "2", "llvm": "7", "cc200": "1",
            "cc1g": "1"}


def main():
    data = sys.argv[1]
    for name in sys.argv[2:] or [name for name in SETS if name not in OPT_IN]:
        root = os.path.join(data, name)
        marker = os.path.join(root, "done")
        if not os.path.exists(marker) or open(marker).read() != VERSIONS[name]:
            print("generating %s ..." % name, file=sys.stderr, flush=True)
            SETS[name](root)
            write(marker, VERSIONS[name])
        files, total = size_of(os.path.join(root, "build/.cmake/api/v1/reply"))
        commands = os.path.join(root, "build/compile_commands.json")
        beside = (", compile_commands.json %.1f MB" % (os.path.getsize(commands) / 1e6)
                  if os.path.exists(commands) else "")
        print("%s: %d files, %.1f MB%s" % (name, files, total / 1e6, beside), file=sys.stderr)


if __name__ == "__main__":
    main()
