#!/usr/bin/env bash
# tools/wine-run.sh PROGRAM [ARGUMENT...]: runs a Windows program under wine64,
# as CTest does for the windows preset. The wine prefix is made on first use in
# ${KORVANE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/wine-prefix};
# KORVANE_WINE_DLL_PATH (directories separated by ':') is searched for DLLs.
set -euo pipefail

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=${KORVANE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# winemenubuilder would keep directories of the run open after it ends.
export WINEDLLOVERRIDES="winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

dlls=()
IFS=: read -ra dirs <<<"${KORVANE_WINE_DLL_PATH:-}"
for dir in "${dirs[@]}"; do
    [[ -n $dir ]] && dlls+=("Z:${dir//\//\\}")
done
WINEPATH=$(IFS=';'; echo "${dlls[*]}")${WINEPATH:+;$WINEPATH}
export WINEPATH

# Made once, under a lock: CTest starts several programs at a time.
mkdir -p "$(dirname "$WINEPREFIX")"
{
    flock 9
    if [[ ! -f $WINEPREFIX/korvane-ready ]]; then
        "$wine" wineboot --init >/dev/null 2>&1 9>&-
        # Qt Test logs to the debugger when it has no console; wine passes no
        # QT_* variable from the Unix environment, so it is set in the prefix.
        "$wine" reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f >/dev/null 2>&1 9>&-
        "$wineserver" -w 9>&-
        touch "$WINEPREFIX/korvane-ready"
    fi
    # Wine's services start with the first program and keep its output open
    # until the server ends, and CTest waits for that output. So the server
    # is started here, kept for a minute, and a first program with no output
    # starts the services; every test then finds them running.
    if "$wineserver" -p60 </dev/null >/dev/null 2>&1 9>&-; then
        "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&-
    fi
} 9>"$WINEPREFIX.lock"

exec "$wine" "$@"
