# The package machines' helpers, which every scenario's checks use: sourced
# by vmcheck after the TAP library.
# shellcheck shell=sh disable=SC2046,SC2086 # lists of pids are split into words

unit=korvane.service
# shellcheck disable=SC2034 # these two for the scenarios' files
wants=/etc/systemd/system/multi-user.target.wants/$unit
program=/usr/sbin/korvane
# The package, named as make deb names it.
# shellcheck disable=SC2034
deb=$(echo /root/korvane_*_i386.deb)
arch=$(dpkg --print-architecture)

# How long the checks wait for what they watch, in milliseconds, each named
# once. korvane.slow=N on the kernel command line (vm/boot's VM_SLOW) makes
# every one N times as long, for a slow machine.
slow=$(sed -n 's/.*korvane\.slow=\([0-9][0-9]*\).*/\1/p' /proc/cmdline)
slow=${slow:-1}
# Most are the scenarios' files' alone.
# shellcheck disable=SC2034
{
# One look more, as a caller that paces its own loop takes it.
look_ms=100
# The update process back after a restart by the unit or the init script.
restart_ms=2000
# The daemons up after a start, at boot or by hand.
start_ms=3000
# A device node, a stop that shows as state T, a title that must turn, the
# update process's next round.
soon_ms=5000
# The disk written clean by the update process once it goes on.
clean_ms=6000
# systemd's restart after the update process was killed; an update process
# that has yet to reach its sync on the slow disk.
respawn_ms=10000
# The unit's processes gone after systemctl stop, and the longest that may
# take (both SIGKILL at once, which the kernel takes in a moment).
stop_wait_ms=15000
stop_ms=10000
# A stop that gives up on a process stuck in sync: four waits of the unit's
# TimeoutStopSec=5s, and a margin.
stuck_stop_ms=30000
# The slow disk drained, so that a process stuck in its sync ends.
drain_ms=180000
}
# ms for this machine: times the slow factor.
slowed() { # MS
    echo $(($1 * slow))
}

# Runs the command that follows until it succeeds, up to $1 milliseconds
# (slowed), looking every tenth of a second; whether it did.
await() {
    tenths=$(($(slowed "$1") / 100))
    shift
    until "$@"; do
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
        tenths=$((tenths - 1))
    done
}

# Whether systemd's manager answers.
manager_answers() {
    systemctl show -p Version --value >/dev/null 2>&1
}

# Milliseconds on the monotonic clock, which /proc/uptime reads in
# hundredths and systemd's *TimestampMonotonic properties in microseconds.
now_ms() {
    read -r up _ </proc/uptime
    echo $((${up%.*} * 1000 + $(echo "${up#*.}" | sed 's/^0//') * 10))
}
prop() {
    systemctl show --value -p "$2" "$1"
}
since_active_ms() {
    echo $(($(now_ms) - $(prop $unit ActiveEnterTimestampMonotonic) / 1000))
}
secs() {
    printf '%d.%03d s' $(($1 / 1000)) $(($1 % 1000))
}

# A process's title: its argument area with the NULs that end and pad the
# strings left out, so that a title followed by any other byte differs.
title() {
    tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | sed '/^$/d'
}
# The parent's pid, from the status file, whose fields are named.
parent() {
    sed -n 's/^PPid:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null
}
unit_pids() {
    cg=$(prop $unit ControlGroup)
    [ -n "$cg" ] && cat "/sys/fs/cgroup$cg/cgroup.procs" 2>/dev/null
}
# Every process on the machine that runs the package's program, also one
# whose program file dpkg has already removed.
package_pids() {
    # One find for all: a readlink for each process would take seconds on a
    # loaded host, more than the first pause of a daemon just started.
    find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$program*" -printf '%h\n' 2>/dev/null |
        sed 's|^/proc/||' | sort
}
# Those of them that are update processes, in either mode.
update_pids() {
    for p in $(package_pids); do
        case $(title "$p") in
        "update ("*) echo "$p" ;;
        esac
    done
}
updates_at_least() { # N
    [ "$(update_pids | wc -l)" -ge "$1" ]
}
show_processes() {
    for p in "$@"; do
        echo "pid $p: '$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | sed 's/ *$//')' exe $(readlink "/proc/$p/exe" 2>/dev/null)" \
            "parent $(parent "$p")" \
            "cgroup $(sed 's/^0:://' "/proc/$p/cgroup" 2>/dev/null)"
    done
}
# The unit's state as one line, for the record and for comparisons.
state() {
    systemctl show -p LoadState -p ActiveState -p SubState -p Result -p NRestarts $unit |
        awk -F= '{ v[$1] = $2 } END {
            print v["LoadState"], v["ActiveState"], v["SubState"], "result=" v["Result"], "restarts=" v["NRestarts"]
        }'
}

# Whether the processes that $3 lists are exactly one, the update process
# with a title that pattern $1 matches, other than $2; it leaves its pid in
# $upd.
is_update() { # PATTERN OTHER LISTER
    pids=$($3)
    if [ -n "$pids" ] && [ "$(echo "$pids" | wc -l)" = 1 ] && [ "$pids" != "$2" ]; then
        # shellcheck disable=SC2254 # a pattern
        case $(title "$pids") in
        $1)
            upd=$pids
            return 0
            ;;
        esac
    fi
    return 1
}
# Waits up to $1 milliseconds (slowed) until the processes that $4 lists (by
# default the unit's cgroup) are exactly one, the update process with a title
# that pattern $2 matches, other than $3, and leaves its pid in $upd (empty
# if none came). The flush-daemon process ends at once on this kernel, so a
# second process is a passing state only. It looks every tenth of a second,
# and waits a tenth after its last miss: a caller that looks once ($look_ms)
# paces its own loop so.
await_update() {
    upd=""
    await $(($1 - look_ms)) is_update "$2" "${3:-}" "${4:-unit_pids}" && return 0
    sleep 0.1
    return 1
}
# The update process in either mode.
await_any_update() {
    await_update "$1" "update (korvane)" "" "${2:-}" ||
        await_update $look_ms "update (sync)" "" "${2:-}"
}

# Watches the update process $upd turn from 'update (korvane)' to
# 'update (sync)' after its first pause, of the flush delay in force: $1
# milliseconds, five seconds by default. The switch is timed from the
# process's own start by korvane-vm-watch, which looks every 20 ms, so that a
# pause 5 % long or short is told from a sound one: the switch must fall
# between the delay and 5 % more, and the watch must have looked within
# 0.2 s either side of it to judge. $2 starts the check's description.
check_switch() { # [MS [WHAT]]
    pause=${1:-5000} what=${2:-}
    if [ -z "$upd" ]; then
        tap_not_ok "${what}no update process to watch turn to 'update (sync)'"
        return
    fi
    # Options after the command stay in the argument area behind the title,
    # and show after it as ps shows it, which is how the watch compares.
    shown=$(tr '\0' ' ' <"/proc/$upd/cmdline" 2>/dev/null | sed 's/ *$//')
    case $shown in
    "update (korvane)"*) ;;
    *) shown="update (korvane)" ;;
    esac
    watch=$(/usr/local/sbin/korvane-vm-watch "$upd" "$shown" 15000 2>&1) ||
        watch="0 0 (no watch: $watch)"
    last=${watch%% *}
    watch=${watch#* }
    t=${watch%% *}
    seen=${watch#* }
    late=$((pause + pause / 20))
    if [ "${seen%"${seen#update (sync)}"}" = "update (sync)" ] && [ "$t" -ge $((pause - 10)) ] &&
        [ "$last" -le "$late" ] && [ $((t - last)) -le 200 ]; then
        tap_ok "${what}the update process, pid $upd, turned to 'update (sync)' between $(secs "$last")" \
            "and $(secs "$t") after it started"
    else
        tap_not_ok "${what}the update process did not turn to 'update (sync)' $(secs "$pause") to" \
            "$(secs "$late") after it started: '$seen' at $(secs "$t"), 'update (korvane)' last at" \
            "$(secs "$last")"
        show_processes $(package_pids) | tap_diag
    fi
}

journal_cursor() {
    journalctl --show-cursor -n 0 -o cat | sed -n 's/^-- cursor: //p'
}
# PID 1's messages since cursor $1 (debug level where it was raised).
manager_log() {
    journalctl --after-cursor="$1" -o cat _PID=1 2>/dev/null
}

# The kernel's process accounting, switched with acct(2), which perl makes
# for want of the tools of the acct package: call 51 on i386, 163 on amd64.
case $arch in
amd64) nr_acct=163 ;;
*) nr_acct=51 ;;
esac
acct_on() {
    : >/run/pacct
    perl -e 'syscall($ARGV[0], $ARGV[1]) == 0 or die "acct: $!\n"' $nr_acct /run/pacct
}
acct_off() {
    perl -e 'syscall($ARGV[0], 0) == 0 or die "acct: $!\n"' $nr_acct
}
# One line for each process that ended: pid, parent's pid, wait status and
# name, from the 64-byte records of the kernel's format version 3.
acct_records() {
    perl -e 'while (read(STDIN, $r, 64) == 64) {
        my ($flag, $version, $tty, $status, $uid, $gid, $pid, $ppid, @rest) =
            unpack("C C S L L L L L L f S8 Z16", $r);
        die "acct: record version $version\n" unless $version == 3;
        print "$pid $ppid $status $rest[-1]\n";
    }' </run/pacct
}

# Daemons of two more origins beside those of the unit or the init script:
# root by hand, and /etc/rc.local, started as the boot starts it, where the
# init system still runs it (systemd's rc-local generator, which Debian 14's
# systemd no longer has). Leaves three update processes (two without
# rc.local), which a removal must all stop.
start_others() {
    before=$(update_pids | wc -l)
    $program
    others=1
    printf '#!/bin/sh\n%s\nexit 0\n' "$program" >/etc/rc.local
    chmod 0755 /etc/rc.local
    if [ ! -d /run/systemd/system ]; then
        /etc/init.d/rc.local start
        others=2
    elif [ -x /usr/lib/systemd/system-generators/systemd-rc-local-generator ]; then
        # The generator makes rc-local.service of an executable rc.local.
        systemctl daemon-reload
        systemctl start rc-local.service
        others=2
    fi
    await $soon_ms updates_at_least $((before + others)) || true
    count=$(update_pids | wc -l)
    if [ "$before" = 1 ] && [ "$count" = 3 ] && [ "$others" = 2 ]; then
        tap_ok "three update processes run the program: one started by root by hand and one from" \
            "/etc/rc.local beside the $1's"
        show_processes $(update_pids) | tap_diag
    elif [ "$before" = 1 ] && [ "$count" = 2 ] && [ "$others" = 1 ]; then
        tap_ok "two update processes run the program: one started by root by hand beside the" \
            "$1's (this systemd runs no /etc/rc.local)"
        show_processes $(update_pids) | tap_diag
    else
        tap_not_ok "daemons by hand and from /etc/rc.local: $before update processes before, $count after"
        show_processes $(package_pids) | tap_diag
    fi
    rm -f /etc/rc.local
}

# After a removal: no process runs the program, whoever started it.
check_none_running() {
    left=$(package_pids)
    if [ -z "$left" ]; then
        tap_ok "$1: no process runs the program"
    else
        tap_not_ok "$1: processes still run the program"
        show_processes $left | tap_diag
        # Not left to hold up the power-off.
        kill -KILL $left 2>/dev/null
    fi
}

# The init script's links, one word each (rc2.d/S01korvane ...).
rc_links() {
    for l in /etc/rc?.d/[SK][0-9][0-9]korvane; do
        [ -e "$l" ] && printf '%s ' "${l#/etc/}"
    done
}
# Enabled: a start link in runlevels 2 to 5, a stop link in 0, 1 and 6;
# disabled: stop links everywhere.
rc_links_are() {
    want=$1
    for l in 0 1 2 3 4 5 6; do
        kind=K
        if [ "$want" = enabled ] && [ "$l" -ge 2 ] && [ "$l" -le 5 ]; then
            kind=S
        fi
        set -- /etc/rc$l.d/[SK][0-9][0-9]korvane
        [ $# = 1 ] && [ -e "$1" ] && [ "$(basename "$1" | cut -c1)" = $kind ] || return 1
    done
}

# Nothing of the package is left: no process, no file, no link, no state of
# the helper that enables units, and systemd knows the unit no more.
check_nothing_left() {
    what=$1
    check_none_running "$what"

    files=""
    dpkg-query -W korvane >/dev/null 2>&1 && files="$files dpkg-still-knows-korvane"
    for f in $program /usr/lib/systemd/system/$unit /usr/share/man/man8/korvane.8.gz \
        /usr/share/doc/korvane /etc/init.d/korvane /etc/default/korvane /etc/default/korvane.* \
        /var/lib/dpkg/info/korvane.*; do
        [ -e "$f" ] && files="$files $f"
    done
    # Links too, dangling or not (find does not follow them).
    files="$files $(find /etc/systemd /var/lib/systemd /etc/rc?.d -name '*korvane*' 2>/dev/null | tr '\n' ' ')"
    files=${files%% }
    dangling=$(find /etc/systemd /etc/rc?.d -xtype l 2>/dev/null)
    if [ -z "$files" ] && [ -z "$dangling" ]; then
        tap_ok "$what: no file, link or state of the package, no dangling link under /etc"
    else
        tap_not_ok "$what: left behind: ${files:-no file}; dangling links: ${dangling:-none}"
    fi

    if [ -d /run/systemd/system ]; then
        st=$(state)
        case $st in
        "not-found inactive dead "*) tap_ok "$what: systemd knows the unit no more ($st)" ;;
        *) tap_not_ok "$what: the unit still reads $st" ;;
        esac
        # The next package operation reloads systemd anyway. A unit whose
        # file is gone loses its KillSignal=SIGKILL then, so daemons left
        # running would hold up the power-off that follows for the whole stop
        # timeout.
        systemctl daemon-reload
    fi
}

# The words of a process's argument area after its title.
options_of() { # PID
    tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | sed -e '/^$/d' -e 1d | paste -sd' '
}

# The daemons' options as an administrator sets them, in /etc/default/korvane,
# which the unit and the init script read alike: with a flush delay of 2 s
# the update process, on this kernel without call 134, turns to 'update
# (sync)' 2 s after its start instead of 5. The scenario's restart_daemons
# starts them anew, and daemon_pids lists their processes.
defaults=/etc/default/korvane
daemon_args="-f 2 -s 3"
check_daemon_args() {
    cp $defaults /tmp/defaults.shipped
    sed -i "s/^DAEMON_ARGS=.*/DAEMON_ARGS=\"$daemon_args\"/" $defaults
    if ! grep -qx "DAEMON_ARGS=\"$daemon_args\"" $defaults; then
        tap_not_ok "$defaults has no DAEMON_ARGS line to set"
        tap_diag <$defaults
        return
    fi
    cp $defaults /tmp/defaults.admin
    old=$(daemon_pids)
    if restart_daemons >/tmp/restart.log 2>&1 && await_update $restart_ms "update (korvane)*" "$old" daemon_pids; then
        tap_ok "DAEMON_ARGS=\"$daemon_args\" in $defaults, then a restart: update process $upd"
    else
        tap_not_ok "DAEMON_ARGS=\"$daemon_args\" in $defaults, then a restart: no new update process"
        tap_diag </tmp/restart.log
        show_processes $(package_pids) | tap_diag
    fi
    check_switch 2000 "with $daemon_args: "
}

# An upgrade to a version that changed /etc/default/korvane too, run as an
# unattended upgrade does, taking the conffile prompt's default: the
# administrator's file stays as it was, the package's new one lies beside it
# (.dpkg-dist), and the daemons, restarted onto the new program, keep the
# administrator's options, also when started again after it. Then the administrator takes the new file, and
# the daemons are started again with its defaults.
check_upgrade_keeps_args() {
    upgrade=$(echo /root/upgrade/korvane_*_i386.deb)
    next=$(dpkg-deb -f "$upgrade" Version)
    dpkg-deb --fsys-tarfile "$upgrade" | tar -xOf - ./etc/default/korvane >/tmp/defaults.next
    old=$(daemon_pids)
    if dpkg -i --force-confdef --force-confold "$upgrade" </dev/null >/tmp/upgrade.log 2>&1 &&
        [ "$(dpkg-query -W -f '${Version}' korvane)" = "$next" ]; then
        tap_ok "dpkg -i --force-confdef --force-confold: upgraded to $next while it runs"
    else
        tap_not_ok "the upgrade to $next"
        tap_diag </tmp/upgrade.log
        return
    fi
    if cmp -s $defaults /tmp/defaults.admin && cmp -s $defaults.dpkg-dist /tmp/defaults.next &&
        ! cmp -s /tmp/defaults.next /tmp/defaults.shipped; then
        tap_ok "the upgrade kept the administrator's $defaults, and put its own changed one beside it"
    else
        tap_not_ok "the upgrade did not keep $defaults as the administrator left it"
        { diff /tmp/defaults.admin $defaults; diff /tmp/defaults.next $defaults.dpkg-dist; } 2>&1 | tap_diag
    fi
    # The upgrade's own restart is over before dpkg returns, too late to time
    # its first pause: its options show in its argument area, after the
    # title; a restart after the upgrade is timed.
    if await_update $start_ms "update (*" "$old" daemon_pids &&
        [ "$(readlink "/proc/$upd/exe")" = $program ] && [ "$(options_of "$upd")" = "$daemon_args" ]; then
        tap_ok "restarted onto the new program with $daemon_args: update process $old -> $upd"
    else
        tap_not_ok "after the upgrade: no update process with $daemon_args in place of $old"
        show_processes $(package_pids) | tap_diag
    fi
    old=$(daemon_pids)
    if restart_daemons >/tmp/restart.log 2>&1 && await_update $restart_ms "update (korvane)*" "$old" daemon_pids; then
        check_switch 2000 "after the upgrade, a restart, $daemon_args kept: "
    else
        tap_not_ok "after the upgrade, a restart: no new update process"
        tap_diag </tmp/restart.log
        show_processes $(package_pids) | tap_diag
    fi

    mv $defaults.dpkg-dist $defaults
    restart_daemons >/tmp/restart.log 2>&1
    await_any_update $start_ms daemon_pids || {
        tap_not_ok "with the package's $defaults again: no update process"
        tap_diag </tmp/restart.log
    }
}

# Debian's own tests of the package (debian/tests, which the host put in
# $lib/debian), run by autopkgtest on this machine as their testbed
# ($lib/autopkgtest-here); its report's checks are this machine's own.
check_autopkgtest() {
    rc=0
    # shellcheck disable=SC2154 # vmcheck's
    sh "$lib/autopkgtest-here" "$deb" "$lib/debian" >/tmp/autopkgtest.tap || rc=$?
    tap_relay autopkgtest "$rc" </tmp/autopkgtest.tap
}
