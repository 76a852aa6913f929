#!/bin/sh
# The init script and the package's removal under the faults an administrator
# meets, on this machine's kernel: options that start no daemon, a program
# that is missing, no /proc. The checks (tests/init_script_checks.sh) run as
# root in mount and PID namespaces of their own, where the built program
# stands at its installed path and systemd is hidden, so that the machine
# keeps its files and whatever they start ends with them. Where that cannot
# be had (an ordinary user, a chroot that refuses namespaces, no init-functions)
# the test is skipped, and says why.
# The machine is held shared through LOCK meanwhile, as every test's programs
# hold it (tests/support/run.h), so that no test that looks at every process
# of the machine sees these.
# Usage: sh tests/init_script_test.sh SOURCE-DIR PROGRAM LOCK
set -eu
src=$(cd "$1" && pwd)
program=$2 lock=$3
skip() {
    echo "1..0 # SKIP $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "the init script runs as root"
[ -r /lib/lsb/init-functions ] || skip "no /lib/lsb/init-functions, which the init script sources"
command -v start-stop-daemon >/dev/null || skip "no start-stop-daemon (dpkg)"
command -v unshare >/dev/null || skip "no unshare (util-linux)"
command -v flock >/dev/null || skip "no flock (util-linux)"
unshare --mount --pid --fork --kill-child --mount-proc true 2>/dev/null ||
    skip "the kernel refuses mount and PID namespaces here"
exec flock --shared "$lock" unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    sh "$src/tests/init_script_checks.sh" "$src" "$program"
