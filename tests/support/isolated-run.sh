#!/bin/sh
# Runs a test program in a mount namespace of its own with an empty tmpfs over /usr/local/packages, so
# the program's fixed FastCGI socket path is private to it: it cannot take the socket of a program or a
# suite running elsewhere on this machine, nor lose its own to them. Whatever the program starts
# (the packaged program, say) shares the namespace. Exit status and environment pass through.
# Needs root, unshare and mount; without them the program runs as it is.
#
# With --syslog-sink, /dev in the namespace is a tmpfs holding the usual device nodes (bound from the
# real /dev, the console left out) and a system-log socket at /dev/log served by that sink binary for as
# long as the program runs. What the program and its children send to the system log goes to the file
# named by TEST_SYSLOG_FILE instead of the machine's console.
#   isolated-run.sh [--syslog-sink <syslog_sink binary>] <program> [arguments...]
#   isolated-run.sh --probe        exit status 0 when the namespace can be had
root=/usr/local/packages

can_isolate() {
  [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && mkdir -p "$root" 2>/dev/null &&
    unshare --mount --propagation private mount -t tmpfs tmpfs "$root" >/dev/null 2>&1
}

# Inside the namespace: a private /dev with what programs use, the real one staged under the new tmpfs
# over $root while its entries are bound back.
private_dev() {
  stage=$root/.dev
  mkdir "$stage" && mount --rbind /dev "$stage" && mount -t tmpfs -o mode=0755 tmpfs /dev || return 1
  for name in null zero full random urandom tty ptmx; do
    [ -e "$stage/$name" ] || continue
    : >"/dev/$name" && mount --bind "$stage/$name" "/dev/$name" || return 1
  done
  for name in pts shm mqueue hugepages; do
    [ -d "$stage/$name" ] || continue
    mkdir "/dev/$name" && mount --rbind "$stage/$name" "/dev/$name" || return 1
  done
  ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin &&
    ln -s /proc/self/fd/1 /dev/stdout && ln -s /proc/self/fd/2 /dev/stderr || return 1
  umount -l "$stage" && rmdir "$stage"
}

if [ "$1" = --inside ]; then
  shift
  mount -t tmpfs -o mode=0755 tmpfs "$root" || exit 125
  if [ "$1" = --syslog-sink ]; then
    sink=$2
    shift 2
    private_dev || { echo "isolated-run.sh: no private /dev for the system-log sink" >&2; exit 125; }
    exec "$sink" /dev/log /dev/syslog.txt "$@"
  fi
  exec "$@"
fi

if [ "$1" = --probe ]; then
  can_isolate
  exit
fi
if can_isolate; then
  exec unshare --mount --propagation private sh "$0" --inside "$@"
fi
if [ "$1" = --syslog-sink ]; then shift 2; fi
exec "$@"
