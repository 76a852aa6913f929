# The checks without systemd: the init script under sysvinit, installed and
# enabled before this boot. Sourced by vmcheck after common.sh.
# shellcheck shell=sh disable=SC2046,SC2086 # lists of pids are split into words
# shellcheck disable=SC2154 # common.sh sets the names of the package's parts

# Runs the init script with action $1; its output in $out, status in $rc.
script() {
    rc=0
    out=$(/etc/init.d/korvane "$1" 2>&1) || rc=$?
    out=$(printf '%s' "$out" | tr '\n' ' ')
}

# The script was enabled in the image (update-rc.d korvane enable): the rc
# of runlevel 2 started the daemons during the boot.
check_sysv_boot() {
    if rc_links_are enabled && await_any_update $start_ms package_pids; then
        tap_ok "enabled ($(rc_links)), started during boot: update process $upd titled" \
            "'$(title "$upd")', parent $(parent "$upd")"
    else
        tap_not_ok "after boot: links $(rc_links)"
        show_processes $(package_pids) | tap_diag
    fi
    script status
    if [ "$rc" = 0 ] && [ "$out" = "korvane is running." ]; then
        tap_ok "status: 0, '$out'"
    else
        tap_not_ok "status while running: $rc, '$out'"
    fi
}

# stop: no process left when the script returns, status 3; a second stop
# succeeds too.
check_sysv_stop() {
    pids=$(package_pids | tr '\n' ' ')
    script stop
    left=$(package_pids)
    stop_rc=$rc stop_out=$out
    script status
    if [ "$stop_rc" = 0 ] && [ -n "$pids" ] && [ -z "$left" ] && [ "$rc" = 3 ] &&
        [ "$out" = "korvane is not running ... failed!" ]; then
        tap_ok "stop: 0, '$stop_out'; the processes $pids gone; status: 3, '$out'"
    else
        tap_not_ok "stop: $stop_rc, '$stop_out'; of $pids left: $left; status $rc, '$out'"
        show_processes $left | tap_diag
        kill -KILL $left 2>/dev/null
    fi
    script stop
    if [ "$rc" = 0 ]; then
        tap_ok "stop when stopped: 0"
    else
        tap_not_ok "stop when stopped: $rc, '$out'"
    fi
}

# start: the update process with both its titles in turn; the flush-daemon
# process ended with status 1 (no call 134 here); a second start adds none.
check_sysv_start() {
    acct_on
    t0=$(now_ms)
    script start
    if [ "$rc" = 0 ] && await_update $restart_ms "update (korvane)" "" package_pids; then
        tap_ok "start: 0, '$out'; update process $upd titled 'update (korvane)'" \
            "$(secs $(($(now_ms) - t0))) after"
    else
        tap_not_ok "start: $rc, '$out'"
        show_processes $(package_pids) | tap_diag
    fi
    check_switch
    acct_off
    acct_records | awk '$4 == "korvane"' >/tmp/acct.log
    daemon=$(awk '$3 == 256 { print $1 }' /tmp/acct.log)
    if [ -n "$daemon" ] && [ "$(echo "$daemon" | wc -l)" = 1 ] && [ "$daemon" != "$upd" ]; then
        tap_ok "the flush-daemon process, pid $daemon, ended with status 1"
    else
        tap_not_ok "the flush-daemon process: '$daemon'"
        echo "pid ppid wait-status name" | tap_diag
        tap_diag </tmp/acct.log
    fi
    first=$upd
    script start
    if [ "$rc" = 0 ] && [ "$(package_pids)" = "$first" ]; then
        tap_ok "start when running: 0, still the one update process $first"
    else
        tap_not_ok "start when running: $rc, '$out'"
        show_processes $(package_pids) | tap_diag
    fi
}

# restart, force-reload and try-restart: new daemons in place of the old.
check_sysv_restart() {
    for action in restart force-reload try-restart; do
        old=$(package_pids)
        script $action
        if [ "$rc" = 0 ] && await_any_update $start_ms package_pids && [ "$upd" != "$old" ] &&
            [ ! -e "/proc/$old" ]; then
            tap_ok "$action: 0, '$out'; update process $old -> $upd"
        else
            tap_not_ok "$action: $rc, '$out'; update process $old -> $(package_pids)"
            show_processes $(package_pids) | tap_diag
        fi
    done
}

# service korvane $1 as the administrator types it, with /proc hidden when $2
# says so (a chroot, an early boot): its status in $rc, the last line of its
# standard error in $last.
service_run() { # ACTION [noproc]
    rc=0
    if [ "${2:-}" = noproc ]; then
        # shellcheck disable=SC2016 # the inner shell expands it
        unshare --mount --propagation private sh -c \
            'mount -t tmpfs tmpfs /proc && exec service korvane "$0"' "$1" >/tmp/out 2>/tmp/err || rc=$?
    else
        service korvane "$1" >/tmp/out 2>/tmp/err || rc=$?
    fi
    last=$(tail -n 1 /tmp/err)
}

# Faults the administrator meets: options that start no daemon, and no /proc.
# Each start fails with a line that says why, and changes nothing.
check_sysv_faults() {
    cp /etc/default/korvane /tmp/default.saved
    /etc/init.d/korvane stop >/dev/null 2>&1
    echo 'DAEMON_ARGS="-d"' >/etc/default/korvane
    service_run start
    want="korvane: '$program -d' started no daemon (DAEMON_ARGS in /etc/default/korvane: see korvane(8))"
    if [ "$rc" = 1 ] && [ "$last" = "$want" ] && [ -z "$(package_pids)" ]; then
        tap_ok "service korvane start with DAEMON_ARGS=-d: status $rc, '$last', nothing running"
    else
        tap_not_ok "service korvane start with DAEMON_ARGS=-d: status $rc, '$last'"
        tap_diag </tmp/out
        tap_diag </tmp/err
        show_processes $(package_pids) | tap_diag
        kill -KILL $(package_pids) 2>/dev/null
    fi
    cp /tmp/default.saved /etc/default/korvane
    script start
    running=$(package_pids)
    want="korvane: /proc is not mounted, so its daemons cannot be found; mount it (mount -t proc proc /proc) and try again"
    for action in start stop; do
        service_run $action noproc
        if [ "$rc" = 1 ] && [ "$last" = "$want" ] && [ -n "$running" ] && [ "$(package_pids)" = "$running" ]; then
            tap_ok "service korvane $action without /proc: status $rc, '$last'; $running still runs"
        else
            tap_not_ok "service korvane $action without /proc: status $rc, '$last'; before: $running," \
                "now: $(package_pids)"
            tap_diag </tmp/out
            tap_diag </tmp/err
        fi
    done
}

# dpkg -i over the running, enabled package: still enabled, and the daemons
# restarted onto the newly unpacked program.
check_sysv_reinstall() {
    old=$(package_pids)
    tap_check "dpkg -i over the installed package while it runs" dpkg -i "$deb"
    if rc_links_are enabled && await_any_update $start_ms package_pids && [ "$upd" != "$old" ] &&
        [ "$(readlink "/proc/$upd/exe")" = $program ]; then
        tap_ok "still enabled, restarted onto the new program: update process $old -> $upd"
    else
        tap_not_ok "after the reinstall: links $(rc_links)"
        show_processes $(package_pids) | tap_diag
    fi
}

# apt-get remove with the init script's daemons, one set by hand and one from
# rc.local running: none is left; the script stays, a conffile, not
# executable, and does nothing; the purge takes the rest.
check_sysv_remove_purge() {
    start_others "init script"
    tap_check "apt-get remove korvane while it runs" apt-get remove -y -q=2 korvane
    check_none_running "apt-get remove"
    status=$(dpkg-query -W -f '${Status}' korvane 2>&1)
    # debhelper's postrm takes the script's execute bit, so that the boot
    # passes it by; run by sh, it still does nothing.
    start_rc=0
    sh /etc/init.d/korvane start >/dev/null 2>&1 || start_rc=$?
    rc=0
    sh /etc/init.d/korvane status >/dev/null 2>&1 || rc=$?
    if [ "$status" = "deinstall ok config-files" ] && [ -f /etc/init.d/korvane ] &&
        [ ! -x /etc/init.d/korvane ] && rc_links_are enabled &&
        [ "$start_rc" = 0 ] && [ "$rc" = 3 ] && [ -z "$(package_pids)" ]; then
        tap_ok "after the remove: the script, not executable, and its links kept; start does nothing (0), status 3"
    else
        tap_not_ok "after the remove: dpkg '$status', links $(rc_links), start $start_rc, status $rc," \
            "$(ls -l /etc/init.d/korvane 2>&1)"
    fi
    tap_check "apt-get purge korvane" apt-get purge -y -q=2 korvane
    check_nothing_left "apt-get purge"
}

# A new install leaves the daemons stopped and the script disabled; enabling
# it is the administrator's choice.
check_sysv_install() {
    if dpkg -i "$deb" >/tmp/dpkg.log 2>&1; then
        tap_ok "dpkg -i $deb"
    else
        tap_not_ok "dpkg -i $deb"
        tap_diag </tmp/dpkg.log
        return
    fi
    script status
    if rc_links_are disabled && [ -z "$(package_pids)" ] && [ "$rc" = 3 ]; then
        tap_ok "after dpkg -i: stopped (status 3), disabled ($(rc_links))"
    else
        tap_not_ok "after dpkg -i: links $(rc_links), status $rc"
        show_processes $(package_pids) | tap_diag
    fi
    update-rc.d korvane enable >/tmp/update-rc.log 2>&1
    if rc_links_are enabled && [ -z "$(package_pids)" ]; then
        tap_ok "update-rc.d korvane enable: $(rc_links)"
    else
        tap_not_ok "update-rc.d korvane enable: $(rc_links)"
        tap_diag </tmp/update-rc.log
    fi
    # The removal without /proc, beside the script's daemons and a set started
    # by hand: it mounts one for its look, and stops them all.
    script start
    $program
    running=$(package_pids | tr '\n' ' ')
    rc=0
    unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /proc && exec dpkg -r korvane' \
        >/tmp/dpkg.log 2>&1 || rc=$?
    left=$(package_pids)
    if [ "$rc" = 0 ] && [ -n "$running" ] && [ -z "$left" ]; then
        tap_ok "dpkg -r without /proc: status 0, the processes $running gone"
    else
        tap_not_ok "dpkg -r without /proc: status $rc; before: $running, left: $left"
        tap_diag </tmp/dpkg.log
        kill -KILL $left 2>/dev/null
    fi
    dpkg --purge korvane >/tmp/dpkg.log 2>&1
    check_nothing_left "dpkg --purge"
}

# The daemons as the init script runs them.
restart_daemons() {
    /etc/init.d/korvane restart
}
daemon_pids() {
    package_pids
}

scenario_checks() {
    check_sysv_boot
    check_sysv_stop
    check_sysv_start
    check_sysv_restart
    check_sysv_faults
    check_sysv_reinstall
    check_daemon_args
    check_upgrade_keeps_args
    check_sysv_remove_purge
    check_sysv_install
    check_autopkgtest
}
