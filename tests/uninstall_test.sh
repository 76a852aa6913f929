#!/bin/sh
# make uninstall takes away what make install put in place, and nothing else,
# staged with DESTDIR: an install of BUILD into a staging tree, then make
# uninstall with the same DESTDIR, twice, then the cases that must fail.
# Reports TAP. The install rewrites BUILD/install_manifest.txt, so the
# manifest that was there before (or its absence) is put back at the end.
# Usage: sh tests/uninstall_test.sh SOURCE-DIR BUILD-DIR
set -eu
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=tests/tap.sh
. "$src/tests/tap.sh"
manifest=$build/install_manifest.txt
tmp=$(mktemp -d)
stage=$tmp/stage

[ ! -f "$manifest" ] || cp "$manifest" "$tmp/saved-manifest"
restore() {
    if [ -f "$tmp/saved-manifest" ]; then
        cp "$tmp/saved-manifest" "$manifest"
    else
        rm -f "$manifest"
    fi
    rm -rf "$tmp"
}
trap restore EXIT
trap 'exit 1' HUP INT TERM

# make uninstall as a user calls it, without what the make that runs the suite
# hands down; its output in $tmp/out.
uninstall() { # DESTDIR BUILD
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL DESTDIR="$1" \
        make -s -C "$src" uninstall BUILD="$2" >"$tmp/out" 2>&1
}
if ! DESTDIR=$stage cmake --install "$build" >"$tmp/install.log" 2>&1; then
    tap_diag <"$tmp/install.log"
    tap_bail "cmake --install with DESTDIR failed"
fi
files=$(cat "$manifest")
[ -n "$files" ] || tap_bail "the install wrote an empty manifest"
missing=$(for f in $files; do [ -f "$stage$f" ] || echo "$f"; done)
if [ -z "$missing" ]; then
    tap_ok "cmake --install DESTDIR put the manifest's $(echo "$files" | wc -l) files in place"
else
    tap_not_ok "the manifest lists files the install did not put in the staging tree"
    echo "$missing" | tap_diag
fi
# Beside the installed files, one that is not the install's.
dir=$(dirname "$stage$(echo "$files" | head -n 1)")
echo mine >"$dir/not-installed"

if uninstall "$stage" "$build"; then
    tap_ok "make uninstall DESTDIR=STAGE succeeds"
else
    tap_not_ok "make uninstall DESTDIR=STAGE succeeds"
    tap_diag <"$tmp/out"
fi
left=$(for f in $files; do [ ! -e "$stage$f" ] || echo "$stage$f"; done)
if [ -z "$left" ]; then
    tap_ok "make uninstall removed every file of the manifest"
else
    tap_not_ok "make uninstall removed every file of the manifest"
    echo "$left" | tap_diag
fi
if [ -f "$dir/not-installed" ]; then
    tap_ok "make uninstall left a file the install did not put there"
else
    tap_not_ok "make uninstall removed a file the install did not put there"
fi
for f in $files; do echo "removed: $stage$f"; done >"$tmp/expected"
if cmp -s "$tmp/expected" "$tmp/out"; then
    tap_ok "make uninstall names each file it removed"
else
    tap_not_ok "make uninstall names each file it removed"
    diff -u "$tmp/expected" "$tmp/out" | tap_diag || true
fi

# Again: nothing left to remove is no failure, and it says so.
status=0
uninstall "$stage" "$build" || status=$?
for f in $files; do echo "not there: $stage$f"; done >"$tmp/expected"
if [ "$status" = 0 ] && cmp -s "$tmp/expected" "$tmp/out"; then
    tap_ok "a second make uninstall succeeds and names each file as not there"
else
    tap_not_ok "a second make uninstall succeeds and names each file as not there (status $status)"
    diff -u "$tmp/expected" "$tmp/out" | tap_diag || true
fi

# A file it cannot remove (a directory now stands in its place) fails the
# run, and the others are removed all the same.
DESTDIR=$stage cmake --install "$build" >"$tmp/install.log" 2>&1
first=$(echo "$files" | head -n 1)
rm "$stage$first"
mkdir -p "$stage$first/inside"
status=0
uninstall "$stage" "$build" || status=$?
if [ "$status" != 0 ] && grep -qxF "uninstall: cannot remove $stage$first" "$tmp/out"; then
    tap_ok "a file make uninstall cannot remove fails it, named"
else
    tap_not_ok "a file make uninstall cannot remove fails it, named (status $status)"
    tap_diag <"$tmp/out"
fi
left=$(for f in $(echo "$files" | tail -n +2); do [ ! -e "$stage$f" ] || echo "$stage$f"; done)
if [ -z "$left" ]; then
    tap_ok "make uninstall removes the other files all the same"
else
    tap_not_ok "make uninstall gave up before removing the other files"
    echo "$left" | tap_diag
fi

# A build that installed nothing has nothing to uninstall, and says so.
mkdir "$tmp/fresh"
status=0
uninstall "$stage" "$tmp/fresh" || status=$?
if [ "$status" != 0 ] &&
    grep -qF "uninstall: no $tmp/fresh/install_manifest.txt, which make install writes" "$tmp/out"; then
    tap_ok "make uninstall without a manifest fails and names it"
else
    tap_not_ok "make uninstall without a manifest fails and names it (status $status)"
    tap_diag <"$tmp/out"
fi

tap_done
