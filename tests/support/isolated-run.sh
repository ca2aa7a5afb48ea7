#!/bin/sh
# Runs a test program in a mount namespace of its own with an empty tmpfs over /usr/local/packages, so
# the program's fixed FastCGI socket path is private to it: it cannot take the socket of a program or a
# suite running elsewhere on this machine, nor lose its own to them. Whatever the program starts
# (the packaged program, say) shares the namespace. Exit status and environment pass through.
# Needs root, unshare and mount; without them the program runs as it is.
#   isolated-run.sh <program> [arguments...]
#   isolated-run.sh --probe        exit status 0 when the namespace can be had
root=/usr/local/packages

can_isolate() {
  [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && mkdir -p "$root" 2>/dev/null &&
    unshare --mount --propagation private mount -t tmpfs tmpfs "$root" >/dev/null 2>&1
}

if [ "$1" = --probe ]; then
  can_isolate
  exit
fi
if can_isolate; then
  exec unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=0755 tmpfs "$0" && exec "$@"' "$root" "$@"
fi
exec "$@"
