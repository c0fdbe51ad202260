#!/bin/sh
# enter_workspace.sh PROJECT CWD [--sysroot=SYSROOT] PROGRAM [ARGUMENT...]:
# runs PROGRAM in CWD in an environment of its own, as a container would run
# it: a mount namespace whose root is the host's, with PROJECT at /workspace
# (made on a tmpfs of the namespace, so that nothing of it is left on the
# host) and, with --sysroot, the headers of SYSROOT/usr/include in its
# /usr/include too (a read-only overlay over the host's). Needs root; a
# runner of korvane.json for the tests.
project=$1
cwd=$2
shift 2
sysroot=
case $1 in --sysroot=*) sysroot=${1#--sysroot=}; shift ;; esac
# The environment's own search path, as a container image sets one.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
exec unshare --mount --propagation private /bin/sh -c '
set -e
project=$1
cwd=$2
sysroot=$3
shift 3
root=/mnt/korvane-root
mount -t tmpfs korvane-root /mnt
mkdir "$root"
for entry in /*; do
    name=${entry#/}
    case $name in mnt|workspace) continue ;; esac
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name"
        mount --rbind "$entry" "$root/$name"
    fi
done
mkdir "$root/mnt" "$root/workspace"
mount --bind "$project" "$root/workspace"
if [ -n "$sysroot" ]; then
    mount -t overlay korvane-sysroot -o "lowerdir=$sysroot/usr/include:/usr/include" "$root/usr/include"
fi
exec chroot "$root" /bin/sh -c "cd \"\$1\" && shift && exec \"\$@\"" sh "$cwd" "$@"
' sh "$project" "$cwd" "$sysroot" "$@"
