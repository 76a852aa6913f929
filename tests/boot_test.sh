#!/bin/sh
# vm/boot against a stand-in for QEMU: what it starts QEMU with, the status it
# hands on, the one new start after QEMU crashed by itself (and none after the
# guest's own ending, a timeout or a second crash), and that a signal to it
# reaches QEMU. Reports TAP.
# Usage: sh tests/boot_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
# shellcheck source=tests/tap.sh
. "$src/tests/tap.sh"
tmp=$(mktemp -d)
cleanup() {
    cat "$tmp"/pid-* 2>/dev/null | while read -r p; do
        kill -KILL "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The stand-in: each start appends its arguments to starts, writes its number
# to the console (the first -serial file:) and the report (the second), then
# does the next of FAKE_QEMU's words: ok, fail (status 1), segv or abrt (dies
# of that signal), hang (sleeps, its pid in pid-N).
mkdir "$tmp/bin"
cat >"$tmp/bin/qemu-system-i386" <<'EOF'
#!/bin/sh
ulimit -c 0
echo "$*" >>"$FAKE_DIR/starts"
n=$(wc -l <"$FAKE_DIR/starts")
files=$(for a in "$@"; do case $a in file:*) echo "${a#file:}" ;; esac; done)
for f in $files; do echo "start $n" >"$f"; done
action=$(echo "$FAKE_QEMU" | cut -d ' ' -f "$n")
case $action in
ok) exit 0 ;;
fail) exit 1 ;;
segv) kill -SEGV $$ ;;
abrt) kill -ABRT $$ ;;
hang)
    echo $$ >"$FAKE_DIR/pid-$n"
    exec sleep 60
    ;;
esac
echo "no action for start $n" >&2
exit 99
EOF
chmod +x "$tmp/bin/qemu-system-i386"

# Boots with the stand-in doing ACTIONS; leaves the status in $status, the
# starts in $starts and vm/boot's messages in $tmp/err.
boot() { # ACTIONS [VAR=VALUE...]
    actions=$1
    shift
    rm -f "$tmp/starts" "$tmp"/console* "$tmp/report.log"
    status=0
    env PATH="$tmp/bin:$PATH" FAKE_DIR="$tmp" FAKE_QEMU="$actions" VM_REPORT="$tmp/report.log" "$@" \
        sh "$src/vm/boot" kernel initrd "$tmp/console.log" korvane_vm=commands \
        >"$tmp/out" 2>"$tmp/err" || status=$?
    starts=$(wc -l <"$tmp/starts" 2>/dev/null || echo 0)
}

# ---- What QEMU is started with ----
boot ok VM_DISK=/dev/null VM_CPUS=2
args=$(cat "$tmp/starts")
for want in "-accel tcg,thread=multi " "-smp 2,sockets=2,cores=1,threads=1 " \
    "file=/dev/null,format=raw,if=virtio,snapshot=on" "-kernel kernel -initrd initrd " \
    "-append console=ttyS0 panic=-1 no_timer_check korvane.slow=1 korvane_vm=commands " \
    "-serial file:$tmp/console.log " "-serial file:$tmp/report.log"; do
    case $args in
    *"$want"*) tap_ok "QEMU started with '$want'" ;;
    *) tap_not_ok "QEMU started without '$want': $args" ;;
    esac
done
case $args in
*kvm*) tap_not_ok "QEMU started with KVM: $args" ;;
*) tap_ok "QEMU started without KVM" ;;
esac

# ---- Statuses and new starts ----
# ACTIONS|STATUS|STARTS|CRASHED: the stand-in's actions, vm/boot's status, how
# many times it started QEMU, and whether a crashed console was kept.
while IFS='|' read -r actions want_status want_starts want_crashed; do
    boot "$actions" VM_TIMEOUT=1
    crashed=no
    [ ! -f "$tmp/console-crashed.log" ] || crashed=yes
    what="$actions: status $status, $starts starts, crashed console: $crashed"
    if [ "$status" = "$want_status" ] && [ "$starts" = "$want_starts" ] && [ "$crashed" = "$want_crashed" ]; then
        tap_ok "$what"
    else
        tap_not_ok "$what; wanted status $want_status, $want_starts starts, crashed console: $want_crashed"
        tap_diag <"$tmp/err"
    fi
done <<'EOF'
ok|0|1|no
fail|1|1|no
hang|124|1|no
segv ok|0|2|yes
abrt ok|0|2|yes
segv segv|139|2|yes
segv fail|1|2|yes
segv hang|124|2|yes
EOF

# After a crash: the console and the report are the new start's, the crashed
# start's console is kept, and the crash is said.
boot "segv ok"
if [ "$(cat "$tmp/console.log")" = "start 2" ] && [ "$(cat "$tmp/report.log")" = "start 2" ] &&
    [ "$(cat "$tmp/console-crashed.log")" = "start 1" ]; then
    tap_ok "after a crash: console and report of the new start, the crashed console kept"
else
    tap_not_ok "after a crash: console '$(cat "$tmp/console.log")', report '$(cat "$tmp/report.log")'"
fi
if grep -q "^vm/boot: QEMU crashed (signal 11); its console is in $tmp/console-crashed.log; booting once more\$" "$tmp/err"; then
    tap_ok "after a crash: said so"
else
    tap_not_ok "after a crash: said '$(cat "$tmp/err")'"
fi

# ---- A signal to vm/boot reaches QEMU ----
rm -f "$tmp/starts" "$tmp"/pid-*
env PATH="$tmp/bin:$PATH" FAKE_DIR="$tmp" FAKE_QEMU=hang \
    sh "$src/vm/boot" kernel initrd "$tmp/console.log" 2>/dev/null &
boot_pid=$!
i=0
while [ ! -s "$tmp/pid-1" ] && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
qemu_pid=$(cat "$tmp/pid-1" 2>/dev/null || echo none)
kill -TERM "$boot_pid"
rc=0
wait "$boot_pid" || rc=$?
i=0
while kill -0 "$qemu_pid" 2>/dev/null && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
done
if [ "$qemu_pid" != none ] && ! kill -0 "$qemu_pid" 2>/dev/null && [ "$rc" = 143 ]; then
    tap_ok "SIGTERM to vm/boot: status 143, QEMU gone"
else
    tap_not_ok "SIGTERM to vm/boot: status $rc, QEMU $qemu_pid $(kill -0 "$qemu_pid" 2>/dev/null && echo 'still running')"
fi
tap_done
