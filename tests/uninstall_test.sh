#!/bin/sh
# make uninstall takes away what make install put in place, and nothing else,
# staged with DESTDIR: an install of BUILD into a staging tree, then make
# uninstall with the same DESTDIR, twice, then the cases that must fail.
# The install rewrites BUILD/install_manifest.txt, so the manifest that was
# there before (or its absence) is put back at the end.
# Usage: sh tests/uninstall_test.sh SOURCE-DIR BUILD-DIR
set -eu
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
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

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# make uninstall as a user calls it, without what the make that runs the suite
# hands down.
uninstall() { # DESTDIR BUILD
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL DESTDIR="$1" \
        make -s -C "$src" uninstall BUILD="$2" >"$tmp/out" 2>&1
}

DESTDIR=$stage cmake --install "$build" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; echo "FAIL: cmake --install with DESTDIR"; exit 1; }
files=$(cat "$manifest")
[ -n "$files" ] || { echo "FAIL: the install wrote an empty manifest"; exit 1; }
for f in $files; do
    [ -f "$stage$f" ] || fail "installed, but not in the staging tree: $f"
done
# Beside the installed files, one that is not the install's.
dir=$(dirname "$stage$(echo "$files" | head -n 1)")
echo mine >"$dir/not-installed"

if uninstall "$stage" "$build"; then
    for f in $files; do
        [ ! -e "$stage$f" ] || fail "make uninstall left $stage$f"
    done
    [ -f "$dir/not-installed" ] || fail "make uninstall removed a file the install did not put there"
    for f in $files; do echo "removed: $stage$f"; done >"$tmp/expected"
    diff -u "$tmp/expected" "$tmp/out" || fail "make uninstall: what it says it removed"
else
    cat "$tmp/out"
    fail "make uninstall DESTDIR=$stage"
fi

# Again: nothing left to remove is no failure, and it says so.
if uninstall "$stage" "$build"; then
    for f in $files; do echo "not there: $stage$f"; done >"$tmp/expected"
    diff -u "$tmp/expected" "$tmp/out" || fail "second make uninstall: what it says"
else
    cat "$tmp/out"
    fail "second make uninstall DESTDIR=$stage"
fi

# A file it cannot remove (a directory now stands in its place) fails the
# run, and the others are removed all the same.
DESTDIR=$stage cmake --install "$build" >"$tmp/install.log" 2>&1
first=$(echo "$files" | head -n 1)
rm "$stage$first"
mkdir -p "$stage$first/inside"
if uninstall "$stage" "$build"; then
    fail "make uninstall succeeded although it could not remove $stage$first"
elif ! grep -qF "uninstall: cannot remove $stage$first" "$tmp/out"; then
    cat "$tmp/out"
    fail "make uninstall did not name $stage$first, which it could not remove"
fi
for f in $(echo "$files" | tail -n +2); do
    [ ! -e "$stage$f" ] || fail "make uninstall gave up before removing $stage$f"
done

# A build that installed nothing has nothing to uninstall, and says so.
mkdir "$tmp/fresh"
if uninstall "$stage" "$tmp/fresh"; then
    fail "make uninstall succeeded without a manifest"
elif ! grep -qF "uninstall: no $tmp/fresh/install_manifest.txt, which make install writes" "$tmp/out"; then
    cat "$tmp/out"
    fail "make uninstall without a manifest did not name it"
fi

[ "$failed" = 0 ] || exit 1
echo "ok: make uninstall DESTDIR removes the install's $(echo "$files" | wc -l) files"
