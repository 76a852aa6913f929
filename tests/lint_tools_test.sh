#!/bin/sh
# make lint on a machine that lacks some commands: each row takes commands
# out of PATH (every other command is there, through links in a directory of
# its own) and says what make lint must then write. Without its own tools it
# names the line that installs them, as the other targets name what they
# lack; without sort, which dist/tools/build-deps puts the missing tools' names in
# order with, it fails and says so, rather than finding nothing missing; tr
# it does without. In no row does it run a tool that is not there. Reports TAP.
# Usage: sh tests/lint_tools_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
# shellcheck source=tests/tap.sh
. "$src/tests/tap.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

lint_tools="cppcheck clang-tidy clang-format shellcheck"
installs="^missing build tools; install them with: apt-get install clang-format clang-tidy cppcheck shellcheck\$"
cannot_sort="^build-deps: cannot sort the names of what is missing: .*cppcheck"

# WITHOUT (commands, blank-separated) | a line make lint must write (a
# grep pattern)
cat >"$tmp/rows" <<EOF
$lint_tools|$installs
$lint_tools sort|$cannot_sort
$lint_tools tr|$installs
EOF

while IFS='|' read -r without wanted; do
    rm -rf "${tmp:?}/bin" "${tmp:?}/build"
    mkdir "$tmp/bin"
    # In PATH's order, so that the first of two commands of one name is the
    # one linked; ln leaves a name that is taken already.
    IFS=:
    for dir in $PATH; do
        [ ! -d "$dir" ] || ln -s "$dir"/* "$tmp/bin/" 2>/dev/null || true
    done
    unset IFS
    for c in $without; do
        rm -f "$tmp/bin/$c" "$tmp/bin/$c"-[0-9]*
    done
    status=0
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL PATH="$tmp/bin" \
        make -s -C "$src" lint BUILD="$tmp/build" >"$tmp/out" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
        tap_not_ok "without $without: make lint fails"
    else
        tap_ok "without $without: make lint fails (status $status)"
    fi
    if grep -q -e "$wanted" "$tmp/out"; then
        tap_ok "without $without: it says $(grep -e "$wanted" "$tmp/out")"
    else
        tap_not_ok "without $without: it writes a line that matches $wanted"
    fi
    if grep -Eq "(cppcheck|clang-tidy|clang-format|shellcheck)[^ ]*: (not found|No such file)" \
        "$tmp/out"; then
        tap_not_ok "without $without: it runs no tool that is not there"
    else
        tap_ok "without $without: it runs no tool that is not there"
    fi
    tap_passing || tap_diag <"$tmp/out"
done <"$tmp/rows"
tap_done
