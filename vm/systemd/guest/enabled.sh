# The enabled machine's checks under systemd: the package was installed and
# enabled before this boot. Sourced by vmcheck after common.sh.
# shellcheck shell=sh disable=SC2046,SC2086 # lists of pids are split into words
# shellcheck disable=SC2154 # common.sh sets the names of the package's parts

# systemctl stop: every process gone at once, inactive, not failed. At once
# means well within ten seconds, even on a machine short of processors: a stop
# that waited for SIGTERM, which the daemons ignore, would last the whole stop
# timeout (90 s) before its SIGKILL.
check_stop() {
    pids=$(unit_pids | tr '\n' ' ')
    pids=${pids% }
    t0=$(now_ms)
    systemctl stop $unit
    while :; do
        alive=""
        for p in $pids; do
            [ -e "/proc/$p" ] && alive="$alive $p"
        done
        took=$(($(now_ms) - t0))
        [ -z "$alive" ] && break
        [ "$took" -gt "$(slowed $stop_wait_ms)" ] && break
        sleep 0.05
    done
    if [ -n "$pids" ] && [ -z "$alive" ] && [ "$took" -le "$(slowed $stop_ms)" ]; then
        tap_ok "systemctl stop: the unit's processes ($pids) gone in $(secs "$took")"
    else
        tap_not_ok "systemctl stop: of '$pids' still alive after $(secs "$took"):$alive"
    fi
    st=$(state)
    if [ "$st" = "loaded inactive dead result=success restarts=0" ] &&
        ! systemctl --quiet is-failed $unit && [ -z "$(package_pids)" ]; then
        tap_ok "after the stop: inactive, not failed ($st)"
    else
        tap_not_ok "after the stop: $st, is-failed $(systemctl is-failed $unit)"
    fi
}

# The unit was enabled in the image: it started during the boot, before
# multi-user.target was reached.
check_boot() {
    st=$(state)
    started=$(prop $unit ActiveEnterTimestampMonotonic)
    target=$(prop multi-user.target ActiveEnterTimestampMonotonic)
    await_any_update $start_ms
    if [ "$(systemctl is-enabled $unit)" = enabled ] &&
        [ "$st" = "loaded active running result=success restarts=0" ] &&
        [ "$started" -gt 0 ] && [ "$started" -le "$target" ] && [ -n "$upd" ]; then
        tap_ok "enabled, started during boot: active at $(secs $((started / 1000))), before" \
            "multi-user.target at $(secs $((target / 1000))); update process $upd titled '$(title "$upd")'"
    else
        tap_not_ok "after boot: $(systemctl is-enabled $unit), $st, active at $started, target at $target"
        show_processes $(unit_pids) | tap_diag
    fi
}

# dpkg -i over the running, enabled package, as an upgrade does: still
# enabled, and the daemons restarted onto the newly unpacked program.
check_reinstall() {
    old=$(unit_pids)
    tap_check "dpkg -i over the installed package while it runs" dpkg -i "$deb"
    if await_update $start_ms "update (korvane)" "$old" &&
        [ "$(readlink "/proc/$upd/exe")" = $program ] &&
        [ "$(systemctl is-enabled $unit)" = enabled ] && [ "$(prop $unit ActiveState)" = active ]; then
        tap_ok "still enabled and active, restarted onto the new program: update process $old -> $upd"
    else
        tap_not_ok "after the reinstall: $(systemctl is-enabled $unit), $(state)"
        show_processes $(unit_pids) | tap_diag
    fi
}

# Where systemd runs, the init script hands every action to the unit.
check_script_hands_over() {
    if out=$(/etc/init.d/korvane start 2>&1) && await_any_update $start_ms &&
        [ "$(prop $unit ActiveState)" = active ] &&
        [ "$(update_pids)" = "$upd" ]; then
        tap_ok "/etc/init.d/korvane start starts the unit: its update process $upd"
    else
        tap_not_ok "/etc/init.d/korvane start: $out; $(state)"
        show_processes $(package_pids) | tap_diag
    fi
    if out=$(/etc/init.d/korvane stop 2>&1) && [ "$(prop $unit ActiveState)" = inactive ] &&
        [ -z "$(package_pids)" ]; then
        tap_ok "/etc/init.d/korvane stop stops the unit"
    else
        tap_not_ok "/etc/init.d/korvane stop: $out; $(state)"
        show_processes $(package_pids) | tap_diag
    fi
}

# apt-get remove while it runs, beside daemons started by hand and from
# rc.local, stops them all and keeps the enable link (the unit is gone with
# the package, and not masked); the purge that follows takes the rest.
check_remove_purge() {
    systemctl start $unit
    await_update $start_ms "update (korvane)" || {
        tap_not_ok "systemctl start before the remove: no update process ($(state))"
        return
    }
    start_others unit
    tap_check "apt-get remove korvane while it runs" apt-get remove -y -q=2 korvane
    check_none_running "apt-get remove"
    status=$(dpkg-query -W -f '${Status}' korvane 2>&1)
    st=$(state)
    if [ "$status" = "deinstall ok config-files" ] && [ ! -e /etc/systemd/system/$unit ] &&
        [ ! -L /etc/systemd/system/$unit ] && [ -L "$wants" ] &&
        [ "${st%% result=*}" = "not-found inactive dead" ]; then
        tap_ok "after the remove: enable link kept, the unit gone and not masked ($st)"
    else
        tap_not_ok "after the remove: dpkg '$status', $st, /etc/systemd/system/$unit" \
            "$(readlink /etc/systemd/system/$unit || echo none), link $(readlink "$wants")"
    fi
    tap_check "apt-get purge korvane" apt-get purge -y -q=2 korvane
    check_nothing_left "apt-get purge"
}

# The daemons as the unit runs them. The checks restart them more than five
# times a minute, which the start limit, there for daemons that keep dying,
# would count: its count starts anew each time.
restart_daemons() {
    systemctl reset-failed $unit
    systemctl restart $unit
}
daemon_pids() {
    unit_pids
}

scenario_checks() {
    check_boot
    check_reinstall
    check_daemon_args
    check_upgrade_keeps_args
    check_stop
    check_script_hands_over
    check_remove_purge
}
