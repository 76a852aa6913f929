# The fresh machine's checks under systemd: the package lies in /root, not
# installed; installed (on amd64 as the README says), enable --now, the unit's
# confinement, sync reaching a disk mounted after the start, SIGKILL and the
# OOM killer, the start limit, a sync that does not come back, and dpkg
# --purge while daemons of every origin run. Sourced by vmcheck after common.sh.
# shellcheck shell=sh disable=SC2046,SC2086 # lists of pids are split into words
# shellcheck disable=SC2154 # common.sh sets the names of the package's parts

# The package installed with systemd running, on i386 by dpkg -i, on amd64
# as the README says; its unit is neither enabled nor started.
check_install() {
    if [ "$arch" = amd64 ]; then
        how="dpkg --add-architecture i386, apt-get update, apt-get install ./$(basename "$deb")"
        if (cd /root && dpkg --add-architecture i386 && apt-get update -q=2 &&
            apt-get install -y -q=2 "./$(basename "$deb")") >/tmp/install.log 2>&1 &&
            [ "$(dpkg-query -W -f '${Status} ${Architecture}' libc6:i386)" = "install ok installed i386" ]; then
            tap_ok "$how: installed, with libc6:i386"
        else
            tap_not_ok "$how"
            tap_diag </tmp/install.log
            return
        fi
        # A new C library re-executes systemd (its libc-upgrade trigger, on
        # Debian 14), and the manager answers no one until it is back.
        await $start_ms manager_answers || tap_diag "systemd did not answer $(slowed $start_ms) ms after the install"
    elif dpkg -i "$deb" >/tmp/install.log 2>&1; then
        tap_ok "dpkg -i $deb"
    else
        tap_not_ok "dpkg -i $deb"
        tap_diag </tmp/install.log
        return
    fi
    enabled=$(systemctl is-enabled $unit 2>&1)
    active=$(systemctl is-active $unit 2>&1)
    running=$(package_pids)
    if [ "$enabled" = disabled ] && [ "$active" = inactive ] && [ -z "$running" ] && [ ! -L "$wants" ]; then
        tap_ok "after the install the unit is neither enabled nor started ($enabled, $active)"
    else
        tap_not_ok "after the install: is-enabled $enabled, is-active $active, link $(ls -l "$wants" 2>&1)"
        show_processes $running | tap_diag
    fi
}

# systemctl enable --now: active (running) with the update process in its
# cgroup; the flush-daemon process was in it too and ended with status 1
# (no call 134 here); the update process takes "update (sync)" after its
# five-second pause; the unit does not fail.
check_enable_now() {
    acct_on
    systemd-analyze log-level debug
    cursor=$(journal_cursor)
    if systemctl enable --now $unit >/tmp/enable.log 2>&1; then
        tap_ok "systemctl enable --now $unit"
    else
        tap_not_ok "systemctl enable --now $unit"
        tap_diag </tmp/enable.log
    fi
    # The first title lasts five seconds: read it before anything else, and
    # watch it change.
    if await_update $restart_ms "update (korvane)"; then
        tap_ok "the cgroup holds the update process, pid $upd, titled 'update (korvane)'" \
            "$(secs "$(since_active_ms)") after the start"
    else
        tap_not_ok "no lone 'update (korvane)' in the unit's cgroup"
        show_processes $(unit_pids) | tap_diag
    fi
    check_switch

    st=$(state)
    if [ "$(systemctl is-enabled $unit)" = enabled ] && [ -L "$wants" ] &&
        [ "$st" = "loaded active running result=success restarts=0" ]; then
        tap_ok "enabled and active (running): $st"
    else
        tap_not_ok "after enable --now: $(systemctl is-enabled $unit), $st"
    fi

    # The command itself is the unit's control process, which PID 1 names at
    # debug level. Both it and the flush-daemon process it forked are gone by
    # now; the kernel's process accounting kept their exit statuses (PID 1
    # cannot: the flush-daemon process ends while its parent, which ignores
    # SIGCHLD, may still run, and then the kernel reaps it at once).
    systemd-analyze log-level info
    acct_off
    command=$(manager_log "$cursor" | sed -n "s|^$unit: Forked $program as \([0-9]*\)\( .*\)\{0,1\}\$|\1|p")
    acct_records | awk '$4 == "korvane"' >/tmp/acct.log
    daemon=$(awk -v c="$command" '$1 != c && ($2 == c || $2 == 1) && $3 == 256 { print $1 }' /tmp/acct.log)
    if [ -n "$command" ] && grep -qx "$command 1 0 korvane" /tmp/acct.log &&
        [ "$(wc -l </tmp/acct.log)" = 2 ] && [ -n "$daemon" ] && [ "$daemon" != "$upd" ]; then
        tap_ok "the flush-daemon process, pid $daemon, forked by the unit's command (pid $command," \
            "status 0), ended with status 1"
    else
        tap_not_ok "the exits of the unit's processes: command pid '$command', flush daemon '$daemon'"
        echo "pid ppid wait-status name" | tap_diag
        tap_diag </tmp/acct.log
    fi

    failedlist=$(systemctl --failed --plain --no-legend)
    st=$(state)
    if [ "$st" = "loaded active running result=success restarts=0" ] && [ -z "$failedlist" ] &&
        [ "$(unit_pids)" = "$upd" ]; then
        tap_ok "the unit is still active (running), not failed, nothing in systemctl --failed"
    else
        tap_not_ok "the unit after the switch: $st, failed units: $failedlist"
    fi
}

# The unit as confined as it claims: systemd's own rating, the sandbox the
# running update process is in, and the program run in that same sandbox,
# where its call 134 must reach the kernel (which answers ENOSYS, 38) rather
# than the filter (which would kill it): on amd64 the filter must admit i386.
check_confinement() {
    systemd-analyze security $unit >/tmp/security.log 2>&1
    exposure=$(sed -n "s/^→ Overall exposure level for $unit: \([0-9.]*\) .*/\1/p" /tmp/security.log)
    if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
        tap_ok "systemd-analyze security $unit: $(sed -n "s/^→ Overall exposure level for $unit: //p" /tmp/security.log)"
        grep '✗' /tmp/security.log | sed 's/  */ /g' | tap_diag
    else
        tap_not_ok "systemd-analyze security $unit: exposure '${exposure:-none}', above 2.0"
        tap_diag </tmp/security.log
    fi

    status=/proc/$upd/status
    got="$(sed -n 's/^CapBnd:\t//p' "$status") $(sed -n 's/^NoNewPrivs:\t//p' "$status")"
    got="$got $(sed -n 's/^Seccomp:\t//p' "$status")"
    mnt=$(readlink "/proc/$upd/ns/mnt") net=$(readlink "/proc/$upd/ns/net")
    # CAP_SYS_ADMIN is capability 21; seccomp mode 2 is a filter.
    if [ "$got" = "0000000000200000 1 2" ] && [ -n "$mnt" ] && [ "$mnt" != "$(readlink /proc/1/ns/mnt)" ] &&
        [ -n "$net" ] && [ "$net" != "$(readlink /proc/1/ns/net)" ]; then
        tap_ok "the update process $upd: bounding set CAP_SYS_ADMIN alone, no new privileges, a" \
            "system-call filter, mount and network namespaces of its own"
    else
        tap_not_ok "the update process $upd: CapBnd, NoNewPrivs, Seccomp '$got', namespaces $mnt $net"
    fi

    # The installed unit with -d for a command: the listing stops at tunable
    # 0 with the kernel's ENOSYS, as it does outside (see the package check).
    sed -e "s|^ExecStart=.*|ExecStart=$program -d|" -e 's/^Type=.*/Type=oneshot/' -e '/^Restart/d' \
        /usr/lib/systemd/system/$unit >/run/systemd/system/korvane-probe.service
    printf '%s\n' "[Service]" "StandardOutput=file:/run/probe.out" "StandardError=file:/run/probe.err" \
        >>/run/systemd/system/korvane-probe.service
    rm -f /run/probe.out /run/probe.err
    systemctl daemon-reload
    systemctl start korvane-probe.service >/tmp/probe.log 2>&1
    result=$(prop korvane-probe.service Result)
    version=$($program -d 2>/dev/null | sed -n 's/^korvane version //p')
    printf 'korvane version %s\n0:     0 Max fraction of LRU list to examine for dirty blocks\n' \
        "$version" >/tmp/probe.out.expected
    printf 'tessimar:(0) korvane(00000002,&d)=-1 38\n' >/tmp/probe.err.expected
    if [ "$result" = success ] && cmp -s /run/probe.out /tmp/probe.out.expected &&
        cmp -s /run/probe.err /tmp/probe.err.expected; then
        tap_ok "$program -d under the unit's confinement: the listing, then call 134 answered" \
            "by the kernel with ENOSYS (38)"
    else
        tap_not_ok "$program -d under the unit's confinement: result '$result'"
        {
            cat /tmp/probe.log
            diff /tmp/probe.out.expected /run/probe.out
            diff /tmp/probe.err.expected /run/probe.err
            journalctl -o cat -u korvane-probe.service
        } 2>&1 | tap_diag
    fi
    rm -f /run/systemd/system/korvane-probe.service
    systemctl daemon-reload
}

# The disk's dirty data in kB, as the kernel counts it: the machine's other
# file systems live in memory and have none.
dirty_kb() {
    awk '$1 == "Dirty:" { print $2 }' /proc/meminfo
}
# Whether the dirty data is below 64 kB.
all_clean() {
    [ "$(dirty_kb)" -lt 64 ]
}
# The state letter of process $1 (R, S, D, T, ...), or nothing once it is
# gone. It follows the title, which may hold blanks and parentheses.
proc_state() {
    sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 1
}
# Whether process $1 is stopped. A stop signal takes hold only when the
# process comes out of the kernel: one sent during a sync leaves it writing
# until that sync is done.
is_stopped() {
    [ "$(proc_state "$1")" = T ]
}
# Whether process $1 waits in the kernel, where no signal reaches it.
in_sync() {
    [ "$(proc_state "$1")" = D ]
}

# The unit's daemons with the options $1, through a drop-in that sets
# ExecStart= anew, which the manual page says overrides /etc/default/korvane;
# and without it again.
exec_start() { # OPTIONS
    mkdir -p /run/systemd/system/$unit.d
    printf '%s\n' "[Service]" "ExecStart=" "ExecStart=$program $1" \
        >/run/systemd/system/$unit.d/sync.conf
    systemctl daemon-reload
}
exec_start_as_shipped() {
    rm -rf /run/systemd/system/$unit.d
    systemctl daemon-reload
}

# sync reaches every file system of the machine, also one mounted after the
# unit started: a file written outside the service on the machine's disk,
# dirty while the update process is stopped, clean after its next sync.
check_sync_reach() {
    # Syncs every two seconds; the kernel's own writeback is put off for an
    # hour.
    exec_start "-f 1 -s 2"
    systemctl restart $unit
    echo 0 >/proc/sys/vm/dirty_writeback_centisecs
    echo 360000 >/proc/sys/vm/dirty_expire_centisecs
    sync_reach
    kill -CONT "$upd" 2>/dev/null
    umount /mnt/disk 2>/dev/null
    exec_start_as_shipped
    systemctl restart $unit
    await_any_update $start_ms
}
sync_reach() {
    # The title goes on with the options that follow it in the argument area.
    if ! await_update $soon_ms "update (sync)*"; then
        tap_not_ok "no 'update (sync)' with -f 1 -s 2 ($(state))"
        show_processes $(package_pids) | tap_diag
        return
    fi
    started=$(prop $unit ActiveEnterTimestampMonotonic)
    modprobe -a virtio_pci virtio_blk ext4 2>/tmp/modprobe.log
    await $soon_ms test -b /dev/vda || true
    mkdir -p /mnt/disk
    if ! mount -t ext4 /dev/vda /mnt/disk 2>>/tmp/modprobe.log; then
        tap_not_ok "the disk did not mount"
        tap_diag </tmp/modprobe.log
        return
    fi
    mounted=$(($(now_ms) * 1000))
    read -r _ _ _ _ _ _ written_before _ </sys/block/vda/stat

    kill -STOP "$upd"
    if ! await $soon_ms is_stopped "$upd"; then
        tap_not_ok "the update process $upd did not stop on SIGSTOP ($(state))"
        kill -CONT "$upd"
        return
    fi
    dd if=/dev/urandom of=/mnt/disk/outside bs=64k count=32 2>/dev/null
    dirty=$(dirty_kb)
    read -r _ _ _ _ _ _ written_by_then _ </sys/block/vda/stat
    # The control: nothing else cleans it while the update process is stopped.
    # Whatever left the dirty data while the file was being written (once in
    # many runs a fifth of it, the update process stopped) is left out of it,
    # counted neither for nor against the update process.
    sleep 3
    still=$(dirty_kb)
    t0=$(now_ms)
    kill -CONT "$upd"
    if await $clean_ms all_clean; then
        took=$(($(now_ms) - t0))
        clean=yes
    else
        clean=no
    fi
    read -r _ _ _ _ _ _ written_after _ </sys/block/vda/stat
    kb=$(((written_after - written_before) / 2))
    early=$(((written_by_then - written_before) / 2))
    if [ "$started" -lt "$mounted" ] && [ "$dirty" -ge 1024 ] && [ "$still" -ge $((dirty - 64)) ] &&
        [ "$clean" = yes ] && [ "$kb" -ge 2048 ]; then
        tap_ok "sync reaches a disk mounted after the unit started: 2 MiB written outside the" \
            "service, $dirty kB dirty after the write ($early kB on the disk by then), $still kB" \
            "with the update process stopped for 3 s, clean $(secs "$took") after it went on, $kb kB" \
            "written to the disk"
    elif [ "$dirty" -lt 1024 ] || [ "$still" -lt $((dirty - 64)) ]; then
        tap_not_ok "the data got clean with the update process stopped ($dirty kB right after the" \
            "write, $early kB on the disk by then, $still kB 3 s later): this check cannot tell" \
            "who wrote it"
    else
        tap_not_ok "the data written outside the service stayed dirty: $dirty kB, $still kB with the" \
            "update process stopped, $(dirty_kb) kB 6 s after it went on, $kb kB written"
        show_processes $(package_pids) | tap_diag
    fi
}

# Kills the update process $upd the way $1 says and checks that systemd
# brings the daemons back: a new update process in the cgroup (left in $upd),
# the unit active, one more automatic restart.
check_restart() {
    old=$upd how=$1
    before=$(prop $unit NRestarts)
    t0=$(now_ms)
    case $how in
    SIGKILL) kill -KILL "$old" ;;
    oom)
        # The kernel's own OOM killer, asked for through SysRq, takes the
        # process it rates worst, and this one is made the worst.
        echo 1000 >"/proc/$old/oom_score_adj"
        echo f >/proc/sysrq-trigger
        ;;
    esac
    if await_update $respawn_ms "update (korvane)" "$old"; then
        took=$(($(now_ms) - t0))
        st=$(state)
        if [ "$st" = "loaded active running result=success restarts=$((before + 1))" ] &&
            [ ! -e "/proc/$old" ]; then
            tap_ok "$how of the update process $old: restarted in $(secs "$took")," \
                "new update process $upd, $st"
        else
            tap_not_ok "$how of the update process $old: restarted, but $st"
        fi
    else
        tap_not_ok "$how of the update process $old: no new update process within 10 s ($(state))"
        show_processes $(unit_pids) | tap_diag
        return 1
    fi
}

check_kills() {
    systemctl start $unit
    await_any_update $start_ms || {
        tap_not_ok "systemctl start: no update process ($(state))"
        return
    }
    cursor=$(journal_cursor)
    check_restart SIGKILL || return
    check_restart oom || return
    # systemd 262 (Debian 14) words it as the second line.
    if manager_log "$cursor" | grep -q -e "^$unit: A process of this unit has been killed by the OOM killer\.\$" \
        -e "^$unit: The kernel OOM killer killed some processes in this unit\.\$"; then
        tap_ok "systemd saw the OOM kill and restarted the unit after it"
    else
        tap_not_ok "systemd did not report the OOM kill"
        manager_log "$cursor" | grep "$unit" | tap_diag
    fi

    # A unit that dies as soon as it starts is given up on: five starts in
    # a minute, then failed, and listed by systemctl --failed.
    systemctl reset-failed $unit
    kills=0
    while [ "$kills" -lt 12 ]; do
        old=$upd
        kill -KILL "$old"
        kills=$((kills + 1))
        n=0
        upd=""
        while [ "$n" -lt $(($(slowed $soon_ms) / look_ms)) ]; do
            [ "$(prop $unit ActiveState)" = failed ] && break 2
            await_update $look_ms "update (korvane)" "$old" && break
            n=$((n + 1))
        done
        [ -n "$upd" ] || break
    done
    result=$(prop $unit Result)
    if [ "$(prop $unit ActiveState)" = failed ] && [ "$result" = start-limit-hit ] &&
        systemctl --failed --plain --no-legend | grep -q "^$unit " && [ -z "$(package_pids)" ]; then
        tap_ok "killed $kills times in a row: failed ($result), listed by systemctl --failed"
    else
        tap_not_ok "killed $kills times in a row: $(state), systemctl --failed: $(systemctl --failed --plain --no-legend)"
    fi
    systemctl reset-failed $unit
}

# A sync that does not come back: the update process waits in it, in state D,
# for the machine's second disk, which QEMU lets write 32 kB a second, under
# 1.5 MiB of dirty data. No signal ends it there. The stop gives up within
# seconds, not minutes, and leaves the unit failed with the process in it; a
# start then fails, naming the process, and adds no update process beside it.
# Once the data is written the process takes its SIGKILL, and the unit starts
# again.
check_hung_sync() {
    await $soon_ms test -b /dev/vdb || true
    mkdir -p /mnt/slow
    if ! mount -t ext4 /dev/vdb /mnt/slow 2>/tmp/slow.log; then
        tap_not_ok "the slow disk did not mount"
        tap_diag </tmp/slow.log
        return
    fi
    exec_start "-f 1 -s 1"
    systemctl reset-failed $unit
    systemctl start $unit
    hung_sync
    await $drain_ms test ! -e "/proc/$stuck" || true
    if [ -e "/proc/$stuck" ]; then
        tap_not_ok "the process $stuck stuck in sync did not end within 3 minutes"
    fi
    exec_start_as_shipped
    systemctl reset-failed $unit
    if systemctl start $unit && await_any_update $start_ms; then
        tap_ok "once the data was written the stuck process ended, and the unit started again:" \
            "update process $upd"
    else
        tap_not_ok "after the stuck process: $(state)"
        show_processes $(package_pids) | tap_diag
    fi
    systemctl stop $unit
    umount /mnt/slow
}
hung_sync() {
    stuck=""
    if ! await_update $soon_ms "update (sync)*"; then
        tap_not_ok "no 'update (sync)' with -f 1 -s 1 ($(state))"
        return
    fi
    stuck=$upd
    dd if=/dev/urandom of=/mnt/slow/data bs=64k count=24 2>/dev/null
    if ! await $respawn_ms in_sync "$stuck"; then
        tap_not_ok "the update process $stuck did not wait in sync: state $(proc_state "$stuck")"
        return
    fi
    t0=$(now_ms)
    systemctl stop $unit
    stop_rc=$?
    took=$(($(now_ms) - t0))
    st=$(state) was=$(proc_state "$stuck")
    if [ "$took" -lt "$(slowed $stuck_stop_ms)" ] && [ "$(prop $unit ActiveState)" = failed ] && [ "$was" = D ] &&
        [ "$(unit_pids)" = "$stuck" ]; then
        tap_ok "systemctl stop with the update process $stuck in sync: $(secs "$took"), status" \
            "$stop_rc, then $st, the process still in its control group in state $was"
    else
        tap_not_ok "systemctl stop with the update process $stuck in sync: $(secs "$took")," \
            "status $stop_rc, then $st, the process in state '$was', the unit's: $(unit_pids)"
        return
    fi
    cursor=$(journal_cursor)
    start_rc=0
    systemctl start $unit 2>/dev/null || start_rc=$?
    said=$(journalctl --after-cursor="$cursor" -o cat -u $unit | grep "^korvane: process $stuck " | head -n 1)
    want="korvane: process $stuck of the last start is still running, in state D, stuck in the kernel where the stop could not end it (see korvane(8), BUGS); no daemons start beside it"
    if [ "$start_rc" != 0 ] && [ "$said" = "$want" ] && [ "$(update_pids)" = "$stuck" ]; then
        tap_ok "systemctl start after it: status $start_rc, '$said', no second update process"
    else
        tap_not_ok "systemctl start after it: status $start_rc, said '$said'; update processes" \
            "$(update_pids | tr '\n' ' ')"
        journalctl --after-cursor="$cursor" -o cat -u $unit | tap_diag
    fi
    # No restart of its own may add one meanwhile.
    systemctl stop $unit 2>/dev/null
}

# dpkg --purge while the daemons run, the unit's and two others.
check_purge_running() {
    systemctl start $unit
    await_any_update $start_ms || {
        tap_not_ok "systemctl start before the purge: no update process ($(state))"
        return
    }
    start_others unit
    tap_check "dpkg --purge korvane while it runs" dpkg --purge korvane
    check_nothing_left "dpkg --purge"
}

scenario_checks() {
    check_install
    check_enable_now
    check_confinement
    check_sync_reach
    check_kills
    check_hung_sync
    check_purge_running
    check_autopkgtest
}
