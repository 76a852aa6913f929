#!/bin/sh
# make lint on a machine without cppcheck and clang-tidy names the line that
# installs them, as the other targets name what they lack, and runs neither:
# every other command of PATH is there, through links in a directory of its own.
# Usage: sh tests/lint_tools_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

mkdir "$tmp/bin"
# In PATH's order, so that the first of two commands of one name is the one
# linked; ln leaves a name that is taken already.
IFS=:
for dir in $PATH; do
    [ ! -d "$dir" ] || ln -s "$dir"/* "$tmp/bin/" 2>/dev/null || true
done
unset IFS
rm -f "$tmp/bin/cppcheck" "$tmp/bin"/clang-tidy*

status=0
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL PATH="$tmp/bin" \
    make -s -C "$src" lint BUILD="$tmp/build" >"$tmp/out" 2>&1 || status=$?
line=$(grep '^missing build tools; install them with: ' "$tmp/out" || true)
case "$status:$line" in
0:*)
    cat "$tmp/out"
    echo "FAIL: make lint succeeded without cppcheck and clang-tidy"
    exit 1
    ;;
*:*"apt-get install "*clang-tidy*cppcheck*) ;;
*)
    cat "$tmp/out"
    echo "FAIL: make lint without cppcheck and clang-tidy did not name the line that installs them"
    exit 1
    ;;
esac
if grep -q 'No such file or directory' "$tmp/out"; then
    cat "$tmp/out"
    echo "FAIL: make lint tried to run a tool that is not there"
    exit 1
fi
echo "ok: $line"
