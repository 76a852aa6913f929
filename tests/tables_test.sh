#!/bin/sh
# The checks' tables and their one reader (vm/tables.sh): the project's own
# tables read whole and name only what the checks know, and doc/TESTING.md
# shows what they say; the reader cuts and picks by column name; and each
# fault a row can carry is refused, with its reason, before a check boots
# anything. Reports TAP.
# Usage: sh tests/tables_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
# shellcheck source=tests/tap.sh
. "$src/tests/tap.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM
cd "$src"
# shellcheck source=vm/tables.sh
. vm/tables.sh

# ---- The project's tables ----
for t in platforms boots machines; do
    if out=$($t 2>&1); then
        tap_ok "$t: $(echo "$out" | wc -l) rows, each whole and known"
    else
        tap_not_ok "$t: $out"
    fi
done
# Every platform is some check's: a row no table or check names is one
# dropped from its check, or named wrong.
for p in $(table vm/platforms PLATFORM); do
    if [ -n "$(table vm/boots "PLATFORM=$p" BOOT)$(table vm/systemd/machines "PLATFORM=$p" NAME)" ] ||
        [ "$(platform "$p" BARE)" != no ]; then
        tap_ok "platform $p: a check runs on it"
    else
        tap_not_ok "platform $p: no boot, package machine or bare tree runs on it"
    fi
done

# The developers' guide holds what runs where as the tables say it.
matrix >"$tmp/matrix" || tap_bail "no matrix"
sed -n '/^<!-- make platforms -->$/,/^<!-- end of make platforms -->$/p' doc/TESTING.md |
    sed '1d;$d' >"$tmp/doc"
if [ -s "$tmp/doc" ] && cmp -s "$tmp/matrix" "$tmp/doc"; then
    tap_ok "doc/TESTING.md: what runs on each platform, as make platforms prints it"
else
    tap_not_ok "doc/TESTING.md: the platforms' table between '<!-- make platforms -->' and its end differs from make platforms: $(diff "$tmp/doc" "$tmp/matrix" | head -n 6)"
fi

# ---- The reader ----
cat >"$tmp/t" <<'EOF'
# A comment that is no header: Lower case.
#   A  a column's description, in words
# A     B     C
x1      y1    z1

# between rows
x2      y2    z1
EOF
# ARGUMENTS | what table prints (its lines joined by ;)
while IFS='|' read -r args wanted; do
    # shellcheck disable=SC2086 # the arguments, blank-separated
    got=$(table "$tmp/t" $args | paste -sd ';' -)
    if [ "$got" = "$wanted" ]; then
        tap_ok "table $args: $got"
    else
        tap_not_ok "table $args: '$got' (wanted '$wanted')"
    fi
done <<'EOF'
A|x1;x2
C A|z1 x1;z1 x2
C=z1 B|y1;y2
A=x2 C|z1
A=x3 C|
B=y1 C=z1 A|x1
EOF

# ---- Faults a table can carry ----
# TABLE (vm/...) | sed script that plants the fault | the function that must
# refuse it | what it must say (a grep pattern)
while IFS='|' read -r file plant reader wanted; do
    rm -rf "$tmp/tree"
    mkdir -p "$tmp/tree/vm/systemd/guest" "$tmp/tree/vm/init" "$tmp/tree/vm/expect"
    cp vm/platforms vm/boots "$tmp/tree/vm/"
    cp vm/systemd/machines "$tmp/tree/vm/systemd/"
    cp vm/init/*.cpp "$tmp/tree/vm/init/"
    cp vm/expect/* "$tmp/tree/vm/expect/"
    cp vm/systemd/guest/*.sh "$tmp/tree/vm/systemd/guest/"
    sed -i "$plant" "$tmp/tree/$file"
    status=0
    (cd "$tmp/tree" && $reader) >/dev/null 2>"$tmp/err" || status=$?
    if [ "$status" != 0 ] && grep -q "$wanted" "$tmp/err"; then
        tap_ok "$file, '$plant': $reader refuses it: $(cat "$tmp/err")"
    else
        tap_not_ok "$file, '$plant': $reader: status $status, '$(cat "$tmp/err")' (wanted '$wanted')"
    fi
done <<'EOF'
vm/platforms|s/^trixie-amd64 .*/& extra/|platforms|vm/platforms: line [0-9]*: 6 words, where the header names 5 columns
vm/platforms|s/ amd64 / arm64 /|platforms|no QEMU machine for the architecture 'arm64'
vm/platforms|s/ chroot$/ maybe/|platforms|BARE cannot be 'maybe'
vm/platforms|s/^trixie-amd64/bookworm-i386/|platforms|vm/platforms: line [0-9]*: a second row named bookworm-i386
vm/platforms|s/^# PLATFORM .*/# gone/|platforms|vm/platforms: no header
vm/platforms|/^[a-z]/d|platforms|vm/platforms: no rows
vm/boots|s/ trixie-amd64 / nosuch-amd64 /|boots|vm/platforms: no platform nosuch-amd64
vm/boots|s/^\(stock-i386 .*\) stock /\1 stok /|boots|vm/boots: stock-i386: KERNEL cannot be 'stok'
vm/boots|/^daemons-i386 /s/ yes / maybe /|boots|vm/boots: daemons-i386: TIMED cannot be 'maybe'
vm/boots|/^generated-i386 /s/ no  *generated$/ yes generated/|boots|vm/boots: generated-i386: no vm/expect/generated
vm/boots|/^stock-i386 /s/ none$/ cases/|boots|vm/boots: stock-i386: the simulator is held against test kernels only
vm/boots|s/^exits-i386  *exits /exits-i386 exit /|boots|vm/boots: exits-i386: no vm/init/exit.cpp
vm/boots|/^exits-i386 /s/ none$/ sims/|boots|SIM cannot be 'sims'
vm/boots|s/ KIND / SORT /|boots|vm/boots: no column KIND
vm/systemd/machines|/^sysvinit /s/ sysvinit  *none$/ runit none/|machines|vm/systemd/machines: sysvinit: INIT cannot be 'runit'
vm/systemd/machines|/^fresh /s/ two$/ three/|machines|DISKS cannot be 'three'
vm/systemd/machines|/^enabled /s/ dpkg / rpm /|machines|INSTALL cannot be 'rpm'
vm/systemd/machines|/^fresh /s/ fresh / stale /|machines|no scenario vm/systemd/guest/stale.sh
vm/systemd/machines|/^fresh /s/ bookworm-i386 / bookworm-i368 /|machines|no platform bookworm-i368
vm/systemd/machines|/^fresh /s/ none / /|machines|vm/systemd/machines: line [0-9]*: 5 words
EOF
tap_done
