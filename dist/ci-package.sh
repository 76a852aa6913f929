#!/bin/sh
# Builds the Debian package and checks it the way a user meets it: lintian,
# the maintainer scripts, the file lists of the package and of a plain
# install, then installs it on this machine, runs the installed program,
# finds its manual page, enables and verifies the unit, lints the manual
# page, and purges the package again, links and all. (Under a running
# systemd the same is tried by vm/systemd/check.)
#
# Run as root, after make check (it reuses the build directory, $BUILD or
# build). It changes the machine: it adds the i386 architecture to dpkg and
# installs libc6:i386 and the checking tools where they are missing; those
# stay. The package itself is purged at the end, also when a check failed.
set -eu
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
if [ "$(id -u)" != 0 ]; then
    echo "ci-package: must run as root (it installs and removes the package)" >&2
    exit 1
fi

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "ok: $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL: $1"
}

work=$(mktemp -d)
installed=no
enabled=no
wants=/etc/systemd/system/multi-user.target.wants/korvane.service
cleanup() {
    if [ "$installed" = yes ]; then
        dpkg --purge korvane >/dev/null 2>&1 || true
    fi
    # Also when the purge missed it: this machine keeps no link of ours.
    if [ "$enabled" = yes ]; then
        rm -f "$wants"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The package's Depends are read from the i386 C library (see
# dist/cpack-options.cmake), so that must be in place before the build.
sh dist/build-deps --install --i386 =libc6:i386 lintian groff:groff-base mandoc man:man-db \
    systemd-analyze:systemd dpkg-shlibdeps:dpkg-dev

make deb BUILD="$BUILD"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
deb="$BUILD/korvane_${version}_i386.deb"
if [ ! -f "$deb" ]; then
    fail "make deb made no $deb"
    echo "package: $passed passed, $failed failed"
    exit 1
fi

# lintian: errors and warnings fail, everything else is shown.
if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1; then
    pass "lintian: no errors, no warnings"
else
    fail "lintian reports errors or warnings"
fi
sed 's/^/  lintian: /' "$work/lintian"

# The maintainer scripts: in the control archive as dpkg-deb -I lists them,
# executable ("*"), and byte for byte the tree's own.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    if dpkg-deb -I "$deb" | grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script +#!/bin/sh\$" &&
        cmp -s "$work/control/$script" "dist/debian/$script"; then
        pass "dpkg-deb -I lists the executable $script, which is dist/debian/$script"
    else
        dpkg-deb -I "$deb"
        fail "maintainer script $script missing, not executable, or not dist/debian/$script"
    fi
done

# The package: exactly these files, owned by root, with these modes, and a
# Depends on the i386 C library (libc6), not on amd64's biarch copy.
cat >"$work/deb-expected" <<'EOF'
-rwxr-xr-x root/root ./usr/sbin/korvane
-rw-r--r-- root/root ./usr/lib/systemd/system/korvane.service
-rw-r--r-- root/root ./usr/share/doc/korvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvane/copyright
-rw-r--r-- root/root ./usr/share/man/man8/korvane.8.gz
EOF
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 >"$work/deb-files"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' >"$work/deb-dirs"
if sort -k3 "$work/deb-expected" | diff -u - "$work/deb-files" && [ ! -s "$work/deb-dirs" ]; then
    pass "package files, owners and modes"
else
    cat "$work/deb-dirs"
    fail "package files, owners and modes"
fi
arch=$(dpkg-deb -f "$deb" Architecture)
depends=$(dpkg-deb -f "$deb" Depends)
case "$arch:$depends" in
i386:libc6\ \(\>=\ *\)) pass "Architecture $arch, Depends $depends" ;;
*) fail "Architecture '$arch', Depends '$depends' (want i386 and libc6 (>= ...))" ;;
esac

# A plain install: the program, the manual page and the unit, nothing else,
# and the unit starts the program where this prefix put it.
dest=$work/destdir
mkdir "$dest"
make install BUILD="$BUILD" DESTDIR="$dest" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "make install DESTDIR"; }
printf '%s\n' "-rwxr-xr-x .$prefix/sbin/korvane" \
    "-rw-r--r-- .$prefix/lib/systemd/system/korvane.service" \
    "-rw-r--r-- .$prefix/share/man/man8/korvane.8.gz" | sort -k2 >"$work/install-expected"
(cd "$dest" && find . ! -type d -printf '%M %p\n') | sort -k2 >"$work/install-files"
if diff -u "$work/install-expected" "$work/install-files" &&
    grep -qx "ExecStart=$prefix/sbin/korvane" "$dest$prefix/lib/systemd/system/korvane.service"; then
    pass "make install DESTDIR: exactly the three files, unit for $prefix"
else
    fail "make install DESTDIR: file list or ExecStart"
fi

# A prefix given after an earlier build configures again rather than being
# dropped: a plain make of a fresh tree, then an install under /opt/kv.
later=$work/later
{ make BUILD="$later" CMAKE_FLAGS=-DKORVANE_TESTS=OFF &&
    make BUILD="$later" PREFIX=/opt/kv install DESTDIR="$work/stage"; } >"$work/later.log" 2>&1 ||
    cat "$work/later.log"
if [ -x "$work/stage/opt/kv/sbin/korvane" ] &&
    grep -qx "ExecStart=/opt/kv/sbin/korvane" "$work/stage/opt/kv/lib/systemd/system/korvane.service"; then
    pass "make PREFIX=/opt/kv install after a plain make: under /opt/kv"
else
    (cd "$work/stage" 2>/dev/null && find . ! -type d)
    fail "make PREFIX=/opt/kv install after a plain make"
fi

# Install the package on this machine.
if dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
    installed=yes
    pass "dpkg -i"
else
    cat "$work/dpkg.log"
    fail "dpkg -i"
fi

if [ "$installed" = yes ]; then
    dpkg -L korvane | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort >"$work/dpkg-files"
    if sed 's/.* \.//' "$work/deb-expected" | sort | diff -u - "$work/dpkg-files"; then
        pass "dpkg -L: every file of the package is in place"
    else
        fail "dpkg -L: the installed files differ from the package"
    fi

    # This machine's kernel has no call 134: the listing stops at tunable 0
    # with error 38 (ENOSYS), and the run still ends with status 0. Only -d:
    # as root, a run without it would start the daemons.
    status=0
    /usr/sbin/korvane -d >"$work/out" 2>"$work/err" </dev/null || status=$?
    printf 'korvane version %s\n0:     0 Max fraction of LRU list to examine for dirty blocks\n' \
        "$version" >"$work/out-expected"
    printf 'tessimar:(0) korvane(00000002,&d)=-1 38\n' >"$work/err-expected"
    if cmp -s "$work/out" "$work/out-expected" && cmp -s "$work/err" "$work/err-expected" &&
        [ "$status" = 0 ]; then
        pass "/usr/sbin/korvane -d: listing, message, status 0"
    else
        diff -u "$work/out-expected" "$work/out" || true
        diff -u "$work/err-expected" "$work/err" || true
        fail "/usr/sbin/korvane -d (status $status)"
    fi

    page=$(man -w korvane 2>&1) || true
    if [ "$page" = /usr/share/man/man8/korvane.8.gz ]; then
        pass "man -w korvane: $page"
    else
        fail "man -w korvane: '$page'"
    fi

    # The package's unit is the tree's own: installed under /usr, its
    # ExecStart needs no change.
    if cmp /usr/lib/systemd/system/korvane.service dist/korvane.service; then
        pass "the installed unit is dist/korvane.service"
    else
        fail "the installed unit differs from dist/korvane.service"
    fi

    # Installing enabled nothing; enabling it offline, as systemctl does
    # without a running systemd, makes the link the purge must remove.
    if [ ! -e "$wants" ] && [ ! -L "$wants" ] &&
        systemctl --root=/ enable korvane.service >"$work/enable.log" 2>&1 && [ -L "$wants" ]; then
        enabled=yes
        pass "installed disabled; systemctl --root=/ enable made $wants"
    else
        cat "$work/enable.log"
        fail "installed unit enabled already, or systemctl --root=/ enable made no $wants"
    fi

    # The installed unit, and the one in the tree (both name /usr/sbin/korvane,
    # which verify wants to exist, as it wants the manual page it cites).
    for unit in /usr/lib/systemd/system/korvane.service dist/korvane.service; do
        if systemd-analyze verify "$unit" >"$work/verify" 2>&1 && [ ! -s "$work/verify" ]; then
            pass "systemd-analyze verify $unit"
        else
            cat "$work/verify"
            fail "systemd-analyze verify $unit"
        fi
    done
fi

# The manual page, as written and as installed: not one warning.
for page in doc/korvane.8 /usr/share/man/man8/korvane.8.gz; do
    [ -f "$page" ] || continue
    if zcat -f "$page" | groff -man -ww -z >"$work/groff" 2>&1 && [ ! -s "$work/groff" ] &&
        mandoc -Tlint "$page" >"$work/mandoc" 2>&1 && [ ! -s "$work/mandoc" ]; then
        pass "groff -ww and mandoc -Tlint: $page"
    else
        cat "$work/groff" "$work/mandoc"
        fail "groff -ww and mandoc -Tlint: $page"
    fi
done

if [ "$installed" = yes ]; then
    installed=no
    dpkg --purge korvane >"$work/dpkg.log" 2>&1 || cat "$work/dpkg.log"
    if dpkg-query -W korvane >/dev/null 2>&1 || [ -e /usr/sbin/korvane ] ||
        [ -e /usr/lib/systemd/system/korvane.service ] ||
        [ -e /usr/share/man/man8/korvane.8.gz ] || [ -e /usr/share/doc/korvane ]; then
        fail "dpkg --purge korvane left the package or its files behind"
    else
        pass "dpkg --purge korvane"
    fi
    left=$(find /etc/systemd /var/lib/systemd -name '*korvane*' 2>/dev/null)
    if [ -z "$left" ]; then
        pass "dpkg --purge korvane removed the enable link and the helper's state"
    else
        echo "$left"
        fail "dpkg --purge korvane left links or state behind"
    fi
fi

echo "package: $passed passed, $failed failed"
[ "$failed" = 0 ]
