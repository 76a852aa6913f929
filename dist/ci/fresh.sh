# What dist/ci/check-fresh and dist/ci/fresh-machine share: the machines,
# and what they need. Sourced after tests/tap.sh and vm/tables.sh.
# shellcheck shell=sh disable=SC2034 # the two scripts use what each needs

# The machines: the platforms of vm/platforms that ask for a bare tree.
platform_rows=$(platforms) || tap_bail "vm/platforms cannot be read"
machines=$(echo "$platform_rows" | awk '$5 != "no" { print $1 }')
tools="mmdebstrap arch-test git unshare:util-linux pivot_root:util-linux"

# What each machine is: its platform's suite and architecture, and whether
# the chroot runs follow in its tree.
machine() { # NAME
    row=$(echo "$platform_rows" | awk -v n="$1" '$1 == n')
    [ -n "$row" ] || tap_bail "no machine $1"
    # shellcheck disable=SC2086 # the row's words
    set -- $row
    suite=$2 arch=$3 chrooted=no
    [ "$5" != chroot ] || chrooted=yes
}
