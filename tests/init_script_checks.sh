#!/bin/sh
# The checks of tests/init_script_test.sh, which runs this as root in mount
# and PID namespaces of its own: the mounts made here are seen nowhere else,
# and every process started here ends when this script does. Reports TAP.
# Usage: sh tests/init_script_checks.sh SOURCE-DIR PROGRAM
set -eu
src=$1 program=$2
# shellcheck source=tests/tap.sh
. "$src/tests/tap.sh"
init=$src/debian/korvane.init
prerm=$src/debian/korvane.prerm
daemon=/usr/sbin/korvane

# Scratch space on a file system of its own, which overlays take as upper.
tmp=$(mktemp -d)
mount -t tmpfs tmpfs "$tmp"
# Where systemd runs, init-functions would hand every action to the unit.
mount -t tmpfs tmpfs /run
# The program at its installed path and the options file in overlays: the
# machine's own directories stay as they are.
for dir in /usr/sbin /etc/default; do
    mkdir -p "$tmp/upper$dir" "$tmp/work$dir"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$tmp/upper$dir,workdir=$tmp/work$dir" \
        "$dir" || tap_bail "no overlay on $dir here"
done
cp "$program" "$daemon"

# Runs the init script with action $1: $out, $err and $rc. With noproc as $2,
# /proc shows nothing, as in a chroot without it: a mount namespace of its own
# with an empty file system over /proc.
script() { # ACTION [noproc]
    rc=0
    if [ "${2:-}" = noproc ]; then
        # shellcheck disable=SC2016 # the inner shell expands them
        unshare --mount --propagation private sh -c \
            'mount -t tmpfs tmpfs /proc && exec sh "$0" "$1"' "$init" "$1" \
            >"$tmp/out" 2>"$tmp/err" || rc=$?
    else
        sh "$init" "$1" >"$tmp/out" 2>"$tmp/err" || rc=$?
    fi
    out=$(cat "$tmp/out") err=$(cat "$tmp/err")
}

# The processes that run the program, one pid a line.
pids() {
    for p in /proc/[0-9]*; do
        case $(readlink "$p/exe" 2>/dev/null) in
        "$daemon" | "$daemon (deleted)") echo "${p#/proc/}" ;;
        esac
    done
}

# $what passed when $rc is $1 and the last line of standard error is $2.
expect() { # STATUS LAST-LINE-OF-STANDARD-ERROR WHAT...
    want_rc=$1 want_err=$2
    shift 2
    last=$(printf '%s\n' "$err" | tail -n 1)
    if [ "$rc" = "$want_rc" ] && [ "$last" = "$want_err" ]; then
        tap_ok "$*: status $rc, '$last'"
    else
        tap_not_ok "$*: status $rc (wanted $want_rc)"
        tap_diag "standard error, last line wanted: $want_err"
        printf '%s\n' "$err" | tap_diag
        printf '%s\n' "$out" | tap_diag
    fi
}

options() {
    echo "DAEMON_ARGS=\"$1\"" >/etc/default/korvane
}

no_proc="korvane: /proc is not mounted, so its daemons cannot be found; mount it (mount -t proc proc /proc) and try again"

# Options that start no daemon: the listing, or the usage text.
options "-d"
script start
expect 1 "korvane: '$daemon -d' started no daemon (DAEMON_ARGS in /etc/default/korvane: see korvane(8))" \
    "start with DAEMON_ARGS=-d"
left=$(pids)
if [ -z "$left" ]; then tap_ok "nothing runs after it"; else tap_not_ok "left running: $left"; fi
options "-x"
script start
expect 1 "korvane: '$daemon -x' failed (DAEMON_ARGS in /etc/default/korvane: see korvane(8))" \
    "start with DAEMON_ARGS=-x"

# The options file is read, not run: the last DAEMON_ARGS line counts, the
# quotes around its value go, and nothing in it is expanded or globbed. An
# option the program refuses (-x) makes the start fail with the command line
# it ran, words joined by one blank.
while IFS='|' read -r file command; do
    printf '%b' "$file" >/etc/default/korvane
    script start
    expect 1 "korvane: '$daemon $command' failed (DAEMON_ARGS in /etc/default/korvane: see korvane(8))" \
        "start with /etc/default/korvane '$file'"
done <<'EOF'
DAEMON_ARGS=-x 3 -s 2\n|-x 3 -s 2
DAEMON_ARGS="-x $(echo 7) -s 2"\n|-x $(echo 7) -s 2
  DAEMON_ARGS='-x  *  ~'  \n|-x * ~
DAEMON_ARGS="-d"\n# DAEMON_ARGS="-f 1"\nDAEMON_ARGS="-x `id`"|-x `id`
EOF

# The daemons with the defaults: the update process runs (the flush-daemon
# process ends at once on a kernel without call 134), a second start adds
# none, and a stop takes them.
options ""
script start
expect 0 "" "start with the defaults"
first=$(pids)
if [ -n "$first" ] && [ "$(echo "$first" | wc -l)" = 1 ]; then
    tap_ok "one update process, $first"
else
    tap_not_ok "the processes after start: '$first'"
fi
script start
expect 0 "" "start when running"
case $out in
*"already running"*) tap_ok "it says: $out" ;;
*) tap_not_ok "start when running does not say so: '$out'" ;;
esac
if [ "$(pids)" = "$first" ]; then tap_ok "still $first alone"; else tap_not_ok "now $(pids)"; fi

# No /proc: nothing can be told, so nothing is done, and every action says so.
script start noproc
expect 1 "$no_proc" "start without /proc"
script stop noproc
expect 1 "$no_proc" "stop without /proc"
if [ "$(pids)" = "$first" ]; then tap_ok "$first still runs"; else tap_not_ok "now '$(pids)'"; fi
script status noproc
expect 4 "$no_proc" "status without /proc"

script stop
expect 0 "" "stop"
left=$(pids)
if [ -z "$left" ]; then tap_ok "none left"; else tap_not_ok "left running: $left"; fi
script status
expect 3 "" "status when stopped"

# The removal without /proc: it mounts one for its look, stops a daemon
# started by hand, and takes the mount away again.
"$daemon"
started=$(pids)
rc=0
# shellcheck disable=SC2016 # the inner shell expands them
unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /proc && sh "$0" remove && [ ! -r /proc/self/stat ]' "$prerm" \
    >"$tmp/out" 2>"$tmp/err" || rc=$?
out=$(cat "$tmp/out") err=$(cat "$tmp/err")
left=$(pids)
if [ -n "$started" ] && [ "$rc" = 0 ] && [ -z "$left" ] && [ -z "$err" ]; then
    tap_ok "prerm remove without /proc: status 0, $started stopped, /proc empty again"
else
    tap_not_ok "prerm remove without /proc: status $rc; started '$started', left '$left'"
    printf '%s\n' "$err" | tap_diag
    # shellcheck disable=SC2086 # one word a pid
    [ -z "$left" ] || kill -KILL $left
fi

# The program missing, the package not merely removed: start says so.
rm "$daemon"
script start
expect 5 "korvane: $daemon is missing, so no daemon can start" "start without the program"
script stop
expect 0 "" "stop without the program"

umount /usr/sbin /etc/default /run
umount "$tmp"
rmdir "$tmp"
tap_done
