#!/usr/bin/env bash
# .ci/check-debian-package.sh DEB REFERENCE: as root, checks the Debian
# package DEB (its name, version, dependencies and files, and lintian's
# verdict), installs it with apt-get, runs the installed korvane on the
# bundled example and compares the reply with REFERENCE (made by
# .ci/map-example.sh reference with the host paths below), then removes the
# package.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "$1")
reference=$2
version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

fail() {
    echo "check-debian-package.sh: $*" >&2
    exit 1
}

[[ $(basename "$deb") == "korvane_${version}_amd64.deb" ]] ||
    fail "$deb is not named korvane_${version}_amd64.deb"
[[ $(dpkg-deb -f "$deb" Package) == korvane && $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
    fail "the package is not korvane $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "check-debian-package.sh: Depends: $depends"
grep -Eq '(^|, )libqt6core6( |,|$)' <<<"$depends" || fail "the package does not depend on libqt6core6"
! grep -q -- '-dev\b' <<<"$depends" || fail "the package depends on a -dev package"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^l/ { print $NF }' | grep -v '/$')
links=$(dpkg-deb -c "$deb" | awk '$1 ~ /^l/ { print $(NF-2), $NF }' | sort)
[[ $links == "./usr/lib/korvane/ide/cmake ../../../bin/korvane
./usr/lib/korvane/ide/cpack ../../../bin/korvane
./usr/lib/korvane/ide/ctest ../../../bin/korvane" ]] ||
    fail "the package's links are"$'\n'"$links"
expected="./usr/bin/korvane
./usr/share/doc/korvane/README.md.gz
./usr/share/doc/korvane/changelog.gz
./usr/share/doc/korvane/copyright
./usr/share/lintian/overrides/korvane
./usr/share/man/man1/korvane.1.gz"
[[ $(sort <<<"$files") == "$expected" ]] || fail "the package holds"$'\n'"$files"$'\n'"not"$'\n'"$expected"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
zcat "$unpacked/usr/share/man/man1/korvane.1.gz" | grep -q "^\.TH KORVANE 1 .*\"Korvane $version\"" ||
    fail "the man page is not that of Korvane $version"
# Debian's own checks: no error, warning or note (the hardening and stripping
# notes among them), so that a package that lost them fails here.
lintian --info --fail-on error,warning,info "$deb" || fail "lintian finds fault with the package"

export DEBIAN_FRONTEND=noninteractive
dpkg-query -W -f='${Status}' korvane 2>/dev/null | grep -q 'ok installed' &&
    fail "korvane is installed already"
trap 'rm -rf "$unpacked"; apt-get remove -y -qq korvane >/dev/null 2>&1 || true' EXIT
# apt-get takes a file when its name has a slash, and installs what it needs.
(cd "$(dirname "$deb")" && apt-get install -y -qq "./$(basename "$deb")" >/dev/null)
[[ $(command -v korvane) == /usr/bin/korvane ]] || fail "korvane is not /usr/bin/korvane on PATH"
[[ $(korvane --version) == "Korvane $version" ]] || fail "korvane --version is not Korvane $version"
# Started as cmake from the folder for IDEs, it is Korvane standing in for
# CMake: with no korvane.json anywhere it says so and runs nothing.
ide_run=$(cd / && env -u KORVANE_CONFIG /usr/lib/korvane/ide/cmake --version 2>&1) &&
    fail "/usr/lib/korvane/ide/cmake ran without a korvane.json"
[[ $ide_run == "korvane: no korvane.json in / or above; set KORVANE_CONFIG to its path" ]] ||
    fail "/usr/lib/korvane/ide/cmake said: $ide_run"
# Where man is installed (a container image may have none).
if command -v man >/dev/null; then
    [[ $(man -w korvane) == /usr/share/man/man1/korvane.1.gz ]] || fail "man does not find korvane(1)"
fi
"$root/.ci/map-example.sh" compare "$reference" /home/me/sysroot /home/me/project /usr/bin/korvane

apt-get remove -y -qq korvane >/dev/null
trap 'rm -rf "$unpacked"' EXIT
[[ ! -e /usr/bin/korvane && ! -e /usr/share/doc/korvane && ! -e /usr/lib/korvane ]] ||
    fail "apt-get remove left files behind"
echo "check-debian-package.sh: installed, ran and removed $(basename "$deb")"
