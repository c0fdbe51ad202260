#!/usr/bin/env bash
# tools/build-qt-mingw.sh [--packages-only]: installs what the windows preset
# needs (MinGW-w64, and wine64 for its tests) and builds Qt Core and Qt Test for
# 64-bit Windows with MinGW-w64 from Debian's qt6-base source, of the same
# version as the installed host Qt, and prints the install prefix. The licence
# texts that a copy of Qt Core's DLL must carry go in PREFIX/share/licenses/
# qt6-base, for the Windows package. The build is kept in ${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}, named by
# the Qt version and a hash of the options, and reused when present.
#
# Missing packages and a missing deb-src entry for Debian's archive are
# installed first (as root, or through sudo). --packages-only stops there, so
# that root can prepare a machine on which an unprivileged user then builds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
packages=(g++-mingw-w64-x86-64-posix cmake ninja-build qt6-base-dev dpkg-dev xz-utils wine64)

# Messages go to standard error, also from inside the build's logged part
# (file descriptor 3): standard output is only the prefix, for $(...).
exec 3>&2
say() { echo "build-qt-mingw: $*" >&3; }

as_root() {
    if ((EUID == 0)); then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        say "needs root for: $*"
        exit 1
    fi
}

# The source entries, copied from Debian's own entries with the source type.
add_source_entries() {
    local list=/etc/apt/sources.list.d
    if [[ -f $list/debian.sources ]]; then
        sed 's/^Types:.*/Types: deb-src/' "$list/debian.sources" |
            as_root tee "$list/debian-src.sources" >/dev/null
    elif [[ -f /etc/apt/sources.list ]]; then
        sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list |
            as_root tee "$list/debian-src.list" >/dev/null
    else
        say "no Debian source entry to copy in $list or /etc/apt/sources.list"
        exit 1
    fi
}

has_qt_source() { apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package: qt6-base$'; }

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
if ! has_qt_source; then
    say "adding deb-src entries for Debian's archive"
    add_source_entries
    as_root "${apt_get[@]}" update -qq
    has_qt_source || { say "apt still finds no source for qt6-base"; exit 1; }
fi
if ((${#missing[@]} > 0)); then
    say "installing ${missing[*]}"
    as_root "${apt_get[@]}" update -qq
    as_root "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[[ ${1:-} == --packages-only ]] && exit 0

version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
options=(
    -G Ninja
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DQT_HOST_PATH=/usr
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DFEATURE_testlib=ON
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF
)
for feature in gui widgets network sql xml dbus printsupport concurrent icu zstd pkg_config \
    windeployqt androiddeployqt; do
    options+=("-DFEATURE_$feature=OFF")
done
key=$( (printf '%s\n' "${options[@]}"; cat "$toolchain") | sha256sum | cut -c1-12)
cache=${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}
prefix=$cache/qt-$version-mingw-$key
licenses=share/licenses/qt6-base

# Qt's own licence (LGPL-3 and the GPL-3 that it adds to), and the attribution
# and licence of each piece of third-party code that goes into Qt Core, from
# the source tree SOURCE into PREFIX's licence folder; then where the source is.
copy_licenses() {
    local source=$1 to=$2/$licenses attribution dir file
    mkdir -p "$to"
    cp "$source"/LICENSES/{LGPL-3.0-only,GPL-3.0-only}.txt "$to"/
    while IFS= read -r attribution; do
        dir=$(dirname "$attribution")
        mkdir -p "$to/$dir"
        cp "$source/$attribution" "$to/$dir/"
        for file in $(sed -n 's/.*"LicenseFile": *"\([^"]*\)".*/\1/p' "$source/$attribution"); do
            cp "$source/$dir/$file" "$to/$dir/"
        done
    done < <(cd "$source" && grep -rl --include=qt_attribution.json '"QDocModule": *"qtcore"' src | sort)
    {
        echo "Qt $(sed 's/[+~-].*//' <<<"$version") for 64-bit Windows, built with MinGW-w64 from Debian's"
        echo "source package qt6-base $version, with Debian's patches and no others:"
        echo "  apt-get source qt6-base=$version"
        echo "  https://snapshot.debian.org/package/qt6-base/$version/"
        echo "Configured with: ${options[*]}"
    } >"$to/SOURCE.txt"
}

# Debian's qt6-base source, unpacked in DIRECTORY; prints the source tree.
unpack_source() {
    (cd "$1" && apt-get source -qq "qt6-base=$version" >/dev/null)
    echo "$1"/qt6-base-*/
}

if [[ -f $prefix/lib/cmake/Qt6Test/Qt6TestConfig.cmake ]]; then
    if [[ ! -f $prefix/$licenses/SOURCE.txt ]]; then
        # A build from before the licence texts were kept: only those are added.
        say "adding Qt's licence texts to $prefix"
        work=$(mktemp -d "$cache/qt-build.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        log=$cache/qt-$version-mingw-$key-licenses.log
        copy_licenses "$(unpack_source "$work" 2>"$log")" "$work/staged" ||
            { cat "$log" >&2; exit 1; }
        mkdir -p "$prefix/share/licenses"
        mv -T "$work/staged/$licenses" "$prefix/$licenses"
    fi
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/qt-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$cache/qt-$version-mingw-$key.log
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
say "building Qt $version for MinGW-w64, about 10 CPU-minutes (log: $log)"
started=$SECONDS
# One line as each stage starts, with the time taken so far.
stage() { say "$1/5 $2 ($((SECONDS - started)) s so far)"; }
(
    stage 1 "unpacking Debian's qt6-base source"
    source=$(unpack_source "$work")
    stage 2 "configuring"
    cmake -S "$source" -B "$work/build" "${options[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix"
    stage 3 "compiling on $jobs threads, the longest stage"
    cmake --build "$work/build" --parallel "$jobs"
    stage 4 "installing"
    # Installed beside the final place, then renamed into it: an interrupted
    # build leaves no prefix that looks complete.
    DESTDIR=$work/staged cmake --install "$work/build"
    stage 5 "copying the licence texts"
    copy_licenses "$source" "$work/staged$prefix"
) >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    say "failed; the whole log is $log"
    exit 1
}
mv -T "$work/staged$prefix" "$prefix" 2>/dev/null || [[ -f $prefix/lib/cmake/Qt6Test/Qt6TestConfig.cmake ]]
say "built in $((SECONDS - started)) s"
echo "$prefix"
