#!/bin/sh
# make lint on a machine without cppcheck and clang-tidy names the line that
# installs them, as the other targets name what they lack, and runs neither:
# every other command of PATH is there, through links in a directory of its
# own. Reports TAP.
# Usage: sh tests/lint_tools_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
# shellcheck source=tests/tap.sh
. "$src/tests/tap.sh"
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
0:*) tap_not_ok "make lint fails without cppcheck and clang-tidy" ;;
*) tap_ok "make lint fails without cppcheck and clang-tidy (status $status)" ;;
esac
case $line in
*"apt-get install "*clang-tidy*cppcheck*) tap_ok "it names the line that installs them: $line" ;;
*) tap_not_ok "it names the line that installs cppcheck and clang-tidy" ;;
esac
if grep -q 'No such file or directory' "$tmp/out"; then
    tap_not_ok "it runs no tool that is not there"
else
    tap_ok "it runs no tool that is not there"
fi
tap_passing || tap_diag <"$tmp/out"
tap_done
