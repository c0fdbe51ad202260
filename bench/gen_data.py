#!/usr/bin/env python3
"""Generates the benchmark's three reply sets below DATA_DIR.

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

Each set is DATA_DIR/NAME/build with .cmake/api/v1/{query,reply}; a set that
is complete (a "done" marker naming the set's current version) is kept, so
later runs reuse it.
"""
import hashlib
import os
import shutil
import subprocess
import sys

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


SETS = {"chain": chain_set, "small": small_set, "huge": huge_set, "cache": cache_set}
# A set whose "done" marker holds another version is made again.
VERSIONS = {"chain": "", "small": "2", "huge": "", "cache": "2"}


def main():
    data = sys.argv[1]
    for name in sys.argv[2:] or list(SETS):
        root = os.path.join(data, name)
        marker = os.path.join(root, "done")
        if not os.path.exists(marker) or open(marker).read() != VERSIONS[name]:
            print("generating %s ..." % name, file=sys.stderr, flush=True)
            SETS[name](root)
            write(marker, VERSIONS[name])
        files, total = size_of(os.path.join(root, "build/.cmake/api/v1/reply"))
        print("%s: %d files, %.1f MB" % (name, files, total / 1e6), file=sys.stderr)


if __name__ == "__main__":
    main()
