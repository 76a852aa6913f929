#!/bin/sh
# Builds the Debian package (make deb) and checks it the way a user and a
# distribution's reviewer meet it: the same bytes from a second build
# elsewhere, Debian 12's and 13's lintian, the maintainer scripts, the file
# lists of the package and of a plain install, the unit's confinement; then
# installs it on this machine, runs its autopkgtests here, installs a
# package of this machine's architecture that depends on it, finds its
# manual page, enables and verifies the unit, lints the manual page, removes
# it while daemons started by hand run, and purges it again, links and all. (Under a running systemd and under
# sysvinit the package is tried by vm/systemd/check.)
#
# Run as root, after make check (it reuses the build directory, $BUILD or
# build). It changes the machine: it adds the i386 architecture to dpkg and
# installs libc6:i386 and the checking tools where they are missing; those
# stay. The package itself is purged at the end, also when a check failed,
# and no process of its program is left running.
# Prints TAP (tests/tap.sh), for prove.
set -eu
cd "$(dirname "$0")/../.."
# shellcheck source=../../tests/tap.sh source-path=SCRIPTDIR
. tests/tap.sh

BUILD=${BUILD:-build}
if [ "$(id -u)" != 0 ]; then
    tap_bail "must run as root (it installs and removes the package)"
fi

work=$(mktemp -d)
installed=no
enabled=no
wants=/etc/systemd/system/multi-user.target.wants/korvane.service
# Every process that runs the installed program, also one whose file is gone.
program_pids() {
    for p in /proc/[0-9]*; do
        case $(readlink "$p/exe" 2>/dev/null) in
        /usr/sbin/korvane*) echo "${p#/proc/}" ;;
        esac
    done
}
cleanup() {
    if [ "$installed" = yes ]; then
        dpkg --purge korvane-dependent korvane >/dev/null 2>&1 || true
    fi
    # Also when the purge missed it: this machine keeps no link of ours, and
    # no daemon of the package.
    if [ "$enabled" = yes ]; then
        rm -f "$wants"
    fi
    left=$(program_pids)
    # shellcheck disable=SC2086 # one word a pid
    [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The i386 C library, which the package depends on, for its install here;
# lintian, for the package as Debian 12 sees it, and the same in a Debian 13
# tree, for the package as Debian 13 sees it.
sh dist/tools/build-deps --only --install --i386 =libc6:i386 lintian groff:groff-base mandoc man:man-db \
    systemd-analyze:systemd dpkg-parsechangelog:dpkg-dev mmdebstrap arch-test autopkgtest

make deb BUILD="$BUILD" >&2
version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
deb="$BUILD/korvane_${version}_i386.deb"
dbgsym="$BUILD/korvane-dbgsym_${version}_i386.deb"
changes="$BUILD/korvane_${version}_i386.changes"
if [ -f "$deb" ] && [ -f "$dbgsym" ] && [ -f "$changes" ]; then
    tap_ok "make deb: $(basename "$deb"), $(basename "$dbgsym"), $(basename "$changes")"
else
    tap_not_ok "make deb made no $deb, $dbgsym or $changes"
    tap_done
    exit 1
fi

# The same bytes from a second build: the sources copied to another
# directory, built from there in another fresh tree, at another path inside,
# by another user, in another time zone, locale, umask and host name, and
# later (dist/tools/deb --vary), and without the tests, which the first build ran
# (nocheck). On a difference, the members and files that differ.
elsewhere=$work/elsewhere/korvane-source
mkdir -p "$elsewhere"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$elsewhere"
(cd "$elsewhere" && DEB_BUILD_OPTIONS=nocheck sh dist/tools/deb --vary "$work/elsewhere/build") \
    >"$work/elsewhere.log" 2>&1 || tap_diag <"$work/elsewhere.log"
for d in "$deb" "$dbgsym"; do
    again=$work/elsewhere/build/$(basename "$d")
    first=$(sha256sum <"$d" | cut -d' ' -f1)
    second=$(sha256sum <"$again" 2>/dev/null | cut -d' ' -f1)
    if [ -f "$again" ] && [ "$first" = "$second" ]; then
        tap_ok "built again elsewhere, later, by another user, without the tests: the same $(basename "$d"), sha256 $first"
        continue
    fi
    tap_not_ok "built again elsewhere: another $(basename "$d"): $first, then ${second:-no package}"
    for n in 1 2; do
        x=$work/members-$n
        f=$again
        [ "$n" = 2 ] || f=$d
        case $f in
        /*) ;;
        *) f=$PWD/$f ;;
        esac
        rm -rf "$x"
        mkdir -p "$x/data" "$x/control"
        (cd "$x" && ar x "$f" 2>/dev/null) || true
        tar -xf "$x"/data.tar.* -C "$x/data" 2>/dev/null || true
        tar -xf "$x"/control.tar.* -C "$x/control" 2>/dev/null || true
        TZ=UTC tar -tvf "$x"/data.tar.* --full-time 2>/dev/null >"$x/list" || true
    done
    {
        diff -r "$work/members-1" "$work/members-2" || true
        diff "$work/members-1/list" "$work/members-2/list" || true
    } | tap_diag
done

# Every date in the package is the changelog's, and no path of this build
# or of its sources is in it.
epoch=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
dates=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | awk '{ print $4, $5 }' | sort -u)
want=$(TZ=UTC date -d "@$epoch" '+%F %T')
if [ "$dates" = "$want" ]; then
    tap_ok "every file of the package is dated $want UTC, the changelog's latest entry"
else
    tap_not_ok "the package's dates are not the changelog's $want: $(echo "$dates" | tr '\n' ',')"
fi
mkdir "$work/unpacked"
dpkg-deb -R "$deb" "$work/unpacked"
here=$(pwd)
if grep -rlaF -e "$here" -e /build/korvane "$work/unpacked" >"$work/paths"; then
    tap_not_ok "build paths in the package:"
    tap_diag <"$work/paths"
else
    tap_ok "no path of the sources or the build in the package"
fi

# lintian, as pedantic as it goes and with every tag shown, prints nothing:
# Debian 12's here, and Debian 13's in a tree of its own (check-fresh's). It
# runs as an ordinary user, as lintian wants.
mkdir -p "$work/lint/home"
cp "$deb" "$dbgsym" "$changes" "$BUILD/korvane_${version}_i386.buildinfo" "$work/lint/"
chown -R nobody:nogroup "$work/lint/home"
chmod 755 "$work" "$work/lint"
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/lint/home" \
    lintian --pedantic -I -E "$work/lint/$(basename "$changes")" >"$work/lintian" 2>&1 || status=$?
if [ "$status" = 0 ] && [ ! -s "$work/lintian" ]; then
    tap_ok "lintian $(lintian --version | cut -d' ' -f2) --pedantic -I -E $(basename "$changes"): nothing"
else
    tap_not_ok "lintian --pedantic -I -E $(basename "$changes"): status $status"
    sed 's/^/lintian: /' "$work/lintian" | tap_diag
fi
trixie=$(vm/rootfs "$BUILD/fresh/cache" minbase trixie-amd64 2>"$work/trixie.log") || tail -n 20 "$work/trixie.log" >&2
if [ -n "$trixie" ]; then
    cp -a "$trixie" "$work/trixie"
    cp -a "$work/lint" "$work/trixie/lint"
    status=0
    # shellcheck disable=SC2016 # the inner shell expands its own
    sh dist/tools/in-tree "$work/trixie" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sh -c '
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -qq -y lintian >/dev/null &&
        lintian --version &&
        setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/lint/home \
            lintian --pedantic -I -E "/lint/$1" >/lint/report 2>&1' sh "$(basename "$changes")" \
        >"$work/trixie-lintian.log" 2>&1 </dev/null || status=$?
    if [ "$status" = 0 ] && [ -f "$work/trixie/lint/report" ] && [ ! -s "$work/trixie/lint/report" ]; then
        tap_ok "Debian 13's $(tail -n 1 "$work/trixie-lintian.log") --pedantic -I -E: nothing"
    else
        tap_not_ok "Debian 13's lintian --pedantic -I -E $(basename "$changes"): status $status"
        cat "$work/trixie-lintian.log" "$work/trixie/lint/report" 2>/dev/null | sed 's/^/lintian: /' | tap_diag
    fi
else
    tap_not_ok "no Debian 13 tree for its lintian"
fi

# The maintainer scripts are debhelper's; prerm is the package's own part
# alone (debian/korvane.prerm), as debhelper has nothing to stop there for a
# unit and an init script that do not start on install.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
    if ! dpkg-deb -I "$deb" | grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script +#!/bin/sh\$"; then
        dpkg-deb -I "$deb" | tap_diag
        tap_not_ok "maintainer script $script missing or not executable"
    elif [ "$script" = prerm ] || grep -q '^# Automatically added by dh_' "$work/control/$script"; then
        tap_ok "dpkg-deb -I lists the executable $script$([ "$script" = prerm ] || echo ", with debhelper's parts")"
    else
        tap_not_ok "maintainer script $script without debhelper's parts"
    fi
done
sed '/^#DEBHELPER#$/,$d' debian/korvane.prerm >"$work/prerm-own"
if head -n "$(wc -l <"$work/prerm-own")" "$work/control/prerm" | cmp -s - "$work/prerm-own"; then
    tap_ok "prerm begins with debian/korvane.prerm's own part"
else
    tap_not_ok "prerm does not begin with debian/korvane.prerm's own part"
fi
# The package's files in /etc are its conffiles: the init script and the
# daemons' options, which an upgrade keeps as the administrator left them.
printf '%s\n' /etc/default/korvane /etc/init.d/korvane >"$work/conffiles-expected"
if cmp -s "$work/conffiles-expected" "$work/control/conffiles"; then
    tap_ok "conffiles: $(paste -sd' ' "$work/conffiles-expected")"
else
    tap_not_ok "conffiles"
    diff -u "$work/conffiles-expected" "$work/control/conffiles" 2>&1 | tap_diag
fi

# The package: exactly these files, owned by root, with these modes, and a
# Depends on the i386 C library (libc6), not on amd64's biarch copy.
cat >"$work/deb-expected" <<'EOF'
-rw-r--r-- root/root ./etc/default/korvane
-rwxr-xr-x root/root ./etc/init.d/korvane
-rwxr-xr-x root/root ./usr/sbin/korvane
-rw-r--r-- root/root ./usr/lib/systemd/system/korvane.service
-rw-r--r-- root/root ./usr/share/doc/korvane/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/korvane/copyright
-rw-r--r-- root/root ./usr/share/man/man8/korvane.8.gz
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 >"$work/deb-files"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' >"$work/deb-dirs"
if sort -k3 "$work/deb-expected" | diff -u - "$work/deb-files" >"$work/deb-diff" && [ ! -s "$work/deb-dirs" ]; then
    tap_ok "package files, owners and modes"
else
    tap_not_ok "package files, owners and modes"
    cat "$work/deb-diff" "$work/deb-dirs" | tap_diag
fi
fields=$(dpkg-deb -f "$deb" Architecture Multi-Arch Pre-Depends Depends | tr '\n' ';')
case "$fields" in
"Architecture: i386;Multi-Arch: foreign;Pre-Depends: init-system-helpers (>= 1.54~);Depends: "*"libc6 (>= "*)
    tap_ok "$fields"
    ;;
*) tap_not_ok "fields '$fields' (want i386, foreign, init-system-helpers, libc6 (>= ...))" ;;
esac

# The unit's confinement as systemd rates it: 2.0 or lower ("OK").
mkdir "$work/unit"
dpkg-deb -x "$deb" "$work/unit"
systemd-analyze security --offline=yes "$work/unit/usr/lib/systemd/system/korvane.service" \
    >"$work/security" 2>&1 || true
exposure=$(sed -n 's/^→ Overall exposure level for korvane.service: \([0-9.]*\) .*/\1/p' "$work/security")
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    tap_ok "systemd-analyze security: $(sed -n 's/^→ Overall exposure level for korvane.service: //p' "$work/security")"
    grep '✗' "$work/security" | sed 's/  */ /g' | tap_diag
else
    tap_not_ok "systemd-analyze security: exposure '${exposure:-none}', above 2.0"
    tap_diag <"$work/security"
fi

# A plain install: the program, the manual page and the unit, nothing else,
# and the unit starts the program where this prefix put it.
dest=$work/destdir
mkdir "$dest"
make install BUILD="$BUILD" DESTDIR="$dest" >"$work/install.log" 2>&1 ||
    { tap_diag <"$work/install.log"; tap_not_ok "make install DESTDIR"; }
printf '%s\n' "-rwxr-xr-x .$prefix/sbin/korvane" \
    "-rw-r--r-- .$prefix/lib/systemd/system/korvane.service" \
    "-rw-r--r-- .$prefix/share/man/man8/korvane.8.gz" | sort -k2 >"$work/install-expected"
(cd "$dest" && find . ! -type d -printf '%M %p\n') | sort -k2 >"$work/install-files"
if diff -u "$work/install-expected" "$work/install-files" >"$work/install-diff" &&
    grep -qxF "ExecStart=$prefix/sbin/korvane \$DAEMON_ARGS" "$dest$prefix/lib/systemd/system/korvane.service"; then
    tap_ok "make install DESTDIR: exactly the three files, unit for $prefix"
else
    tap_not_ok "make install DESTDIR: file list or ExecStart"
    tap_diag <"$work/install-diff"
fi

# A prefix given after an earlier build configures again rather than being
# dropped: a plain make of a fresh tree, then an install under /opt/kv.
later=$work/later
{ make BUILD="$later" CMAKE_FLAGS="-DKORVANE_TESTS=OFF -DKORVANE_TOOLS=OFF" &&
    make BUILD="$later" PREFIX=/opt/kv install DESTDIR="$work/stage"; } >"$work/later.log" 2>&1 ||
    tap_diag <"$work/later.log"
if [ -x "$work/stage/opt/kv/sbin/korvane" ] &&
    grep -qxF "ExecStart=/opt/kv/sbin/korvane \$DAEMON_ARGS" "$work/stage/opt/kv/lib/systemd/system/korvane.service"; then
    tap_ok "make PREFIX=/opt/kv install after a plain make: under /opt/kv"
else
    tap_not_ok "make PREFIX=/opt/kv install after a plain make"
    (cd "$work/stage" 2>/dev/null && find . ! -type d) | tap_diag
fi

# Install the package on this machine.
if dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
    installed=yes
    tap_ok "dpkg -i"
else
    tap_not_ok "dpkg -i"
    tap_diag <"$work/dpkg.log"
fi

if [ "$installed" = yes ]; then
    dpkg -L korvane | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort >"$work/dpkg-files"
    if sed 's/.* \.//' "$work/deb-expected" | sort | diff -u - "$work/dpkg-files" >"$work/dpkg-diff"; then
        tap_ok "dpkg -L: every file of the package is in place"
    else
        tap_not_ok "dpkg -L: the installed files differ from the package"
        tap_diag <"$work/dpkg-diff"
    fi

    # The package's own tests (debian/tests), as autopkgtest runs them on
    # this machine (dist/ci/autopkgtest-here), where no systemd runs: the
    # installed program on this kernel, which has no call 134, and the
    # daemons under the init script.
    status=0
    sh dist/ci/autopkgtest-here "$deb" debian >"$work/autopkgtest.tap" || status=$?
    tap_relay "autopkgtest here" "$status" <"$work/autopkgtest.tap"

    # Multi-Arch: foreign: a package of this machine's own architecture that
    # depends on korvane installs, the i386 package satisfying it.
    native=$(dpkg --print-architecture)
    dependent=$work/dependent
    mkdir -p "$dependent/DEBIAN"
    printf '%s\n' "Package: korvane-dependent" "Version: 1" "Architecture: $native" \
        "Maintainer: nobody <nobody@example.invalid>" "Depends: korvane" \
        "Description: a package that depends on korvane" \
        " Made by the package's check, and removed again." >"$dependent/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$dependent" "$work/dependent.deb" >/dev/null
    status=0
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$work/dependent.deb" \
        >"$work/dependent.log" 2>&1 || status=$?
    if [ "$status" = 0 ] && dpkg-query -W -f '${Status}' "korvane-dependent:$native" 2>/dev/null |
        grep -qx 'install ok installed'; then
        tap_ok "a package of this machine's architecture ($native) that depends on korvane installs beside korvane:i386 (Multi-Arch: foreign)"
    else
        tap_not_ok "a package of this machine's architecture ($native) that depends on korvane does not install: status $status"
        tap_diag <"$work/dependent.log"
    fi
    dpkg --purge korvane-dependent >/dev/null 2>&1 || true

    page=$(man -w korvane 2>&1) || true
    if [ "$page" = /usr/share/man/man8/korvane.8.gz ]; then
        tap_ok "man -w korvane: $page"
    else
        tap_not_ok "man -w korvane: '$page'"
    fi

    # The package's unit is the tree's own: installed under /usr, its
    # ExecStart needs no change. The daemons' options are the tree's too.
    if cmp /usr/lib/systemd/system/korvane.service dist/korvane.service; then
        tap_ok "the installed unit is dist/korvane.service"
    else
        tap_not_ok "the installed unit differs from dist/korvane.service"
    fi
    if cmp /etc/default/korvane debian/korvane.default; then
        tap_ok "the installed /etc/default/korvane is debian/korvane.default"
    else
        tap_not_ok "the installed /etc/default/korvane differs from debian/korvane.default"
    fi

    # Installing enabled nothing; enabling it offline, as systemctl does
    # without a running systemd, makes the link the purge must remove.
    if [ ! -e "$wants" ] && [ ! -L "$wants" ] &&
        systemctl --root=/ enable korvane.service >"$work/enable.log" 2>&1 && [ -L "$wants" ]; then
        enabled=yes
        tap_ok "installed disabled; systemctl --root=/ enable made $wants"
    else
        tap_not_ok "installed unit enabled already, or systemctl --root=/ enable made no $wants"
        tap_diag <"$work/enable.log"
    fi

    # The installed unit, and the one in the tree (both name /usr/sbin/korvane,
    # which verify wants to exist, as it wants the manual page it cites).
    for unit in /usr/lib/systemd/system/korvane.service dist/korvane.service; do
        if systemd-analyze verify "$unit" >"$work/verify" 2>&1 && [ ! -s "$work/verify" ]; then
            tap_ok "systemd-analyze verify $unit"
        else
            tap_not_ok "systemd-analyze verify $unit"
            tap_diag <"$work/verify"
        fi
    done
fi

# The manual page, as written and as installed: not one warning.
for page in doc/korvane.8 /usr/share/man/man8/korvane.8.gz; do
    [ -f "$page" ] || continue
    if zcat -f "$page" | groff -man -ww -z >"$work/groff" 2>&1 && [ ! -s "$work/groff" ] &&
        mandoc -Tlint "$page" >"$work/mandoc" 2>&1 && [ ! -s "$work/mandoc" ]; then
        tap_ok "groff -ww and mandoc -Tlint: $page"
    else
        tap_not_ok "groff -ww and mandoc -Tlint: $page"
        cat "$work/groff" "$work/mandoc" | tap_diag
    fi
done

# Daemons started by root by hand, as doc/INSTALL.md says to without systemd:
# on this machine's kernel, which lacks call 134, the update process stays
# and syncs. dpkg --remove must stop it.
if [ "$installed" = yes ]; then
    /usr/sbin/korvane
    n=0
    while [ -z "$(program_pids)" ] && [ "$n" -lt 30 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    running=$(program_pids | tr '\n' ' ' | sed 's/ $//')
    dpkg --remove korvane >"$work/dpkg.log" 2>&1 || tap_diag <"$work/dpkg.log"
    left=$(program_pids | tr '\n' ' ')
    status=$(dpkg-query -W -f '${Status}' korvane 2>&1)
    if [ -n "$running" ] && [ -z "$left" ] && [ "$status" = "deinstall ok config-files" ]; then
        tap_ok "dpkg --remove korvane stops the daemons started by hand ($running)"
    else
        tap_not_ok "dpkg --remove korvane: of '$running' started by hand left '$left', state '$status'"
    fi
fi

if [ "$installed" = yes ]; then
    installed=no
    dpkg --purge korvane >"$work/dpkg.log" 2>&1 || tap_diag <"$work/dpkg.log"
    if dpkg-query -W korvane >/dev/null 2>&1 || [ -e /usr/sbin/korvane ] ||
        [ -e /usr/lib/systemd/system/korvane.service ] || [ -e /etc/init.d/korvane ] ||
        [ -e /etc/default/korvane ] ||
        [ -e /usr/share/man/man8/korvane.8.gz ] || [ -e /usr/share/doc/korvane ]; then
        tap_not_ok "dpkg --purge korvane left the package or its files behind"
    else
        tap_ok "dpkg --purge korvane"
    fi
    left=$(find /etc/systemd /var/lib/systemd /etc/rc?.d -name '*korvane*' 2>/dev/null)
    if [ -z "$left" ]; then
        tap_ok "dpkg --purge korvane removed the enable link, the init script's links and the helper's state"
    else
        tap_not_ok "dpkg --purge korvane left links or state behind"
        echo "$left" | tap_diag
    fi
fi

tap_done
