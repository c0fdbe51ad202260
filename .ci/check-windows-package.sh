#!/usr/bin/env bash
# .ci/check-windows-package.sh ZIP REFERENCE: unpacks the Windows package ZIP
# into an empty folder, checks that bin/ holds exactly the DLLs that
# korvane.exe needs beside Windows' own, and the documents and licences, then
# runs that korvane.exe under wine with no other folder on the DLL search path
# on the bundled example and compares the reply with REFERENCE (made by
# .ci/map-example.sh reference with the host paths below).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zip=$(realpath "$1")
reference=$2
version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=korvane-$version-windows-x86_64
wine_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

fail() {
    echo "check-windows-package.sh: $*" >&2
    exit 1
}

[[ $(basename "$zip") == "$name.zip" ]] || fail "$zip is not named $name.zip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
package=$work/unpacked/$name
[[ $(ls "$work/unpacked") == "$name" ]] || fail "the zip holds more than the folder $name"
for file in bin/korvane.exe ide/cmake.exe ide/ctest.exe ide/cpack.exe README.md LICENSE.txt THIRD-PARTY-NOTICES.txt \
    licenses/Qt/LGPL-3.0-only.txt licenses/Qt/GPL-3.0-only.txt licenses/Qt/SOURCE.txt \
    licenses/MinGW-w64/common-licenses/GPL-3.txt; do
    [[ -s $package/$file ]] || fail "the package has no $file"
done

# The DLLs that korvane.exe loads, by their lower-case names, followed from
# each DLL of the package to the ones it imports; what the package lacks must
# be Windows' own (one that wine provides, or an API set).
lower() { tr 'A-Z' 'a-z' <<<"$1"; }
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
declare -A packaged=() needed=()
for path in "$package"/bin/*; do
    packaged[$(lower "$(basename "$path")")]=$(basename "$path")
done
queue=(korvane.exe)
while ((${#queue[@]} > 0)); do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for dll in $(imports "$package/bin/$file"); do
        key=$(lower "$dll")
        [[ -n ${needed[$key]:-} ]] && continue
        if [[ -n ${packaged[$key]:-} ]]; then
            needed[$key]=package
            queue+=("${packaged[$key]}")
        elif [[ -f $wine_dlls/$key || $key == api-ms-win-* ]]; then
            needed[$key]=windows
        else
            fail "$file needs $dll, which the package lacks"
        fi
    done
done
for key in "${!packaged[@]}"; do
    [[ $key == korvane.exe || ${needed[$key]:-} == package ]] || fail "bin/${packaged[$key]} is not needed"
done
echo "check-windows-package.sh: bin/ holds korvane.exe and exactly the DLLs it needs:" \
    "$(cd "$package/bin" && ls | grep -v '^korvane.exe$' | tr '\n' ' ')"

# Nothing but the package's folder on the DLL search path, and proof that
# there is no other: korvane.exe alone does not start. (Not --version: started
# by wine from a shell, it has no console, and Qt shows that text in a message
# box; the suite checks it through QProcess.)
run() { (cd "$1" && env -u WINEPATH KORVANE_WINE_DLL_PATH= "$root/tools/wine-run.sh" "$2" /s /w 2>&1); }
mkdir "$work/empty" "$work/alone"
[[ $(run "$work/empty" "$package/bin/korvane.exe") == $'Reply is not exist.\r' ]] ||
    fail "korvane.exe does not start from the package's folder"
cp "$package/bin/korvane.exe" "$work/alone/"
if run "$work/empty" "$work/alone/korvane.exe" >/dev/null; then
    fail "korvane.exe without the package's DLLs started: wine finds them elsewhere"
fi
"$root/.ci/map-example.sh" compare "$reference" 'C:\Users\me\sysroot' 'C:\Users\me\project' \
    env -u WINEPATH KORVANE_WINE_DLL_PATH= "$root/tools/wine-run.sh" "$package/bin/korvane.exe"
