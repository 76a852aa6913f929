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
    if ! { suite=$(platform "$1" SUITE) && arch=$(platform "$1" ARCH) && bare=$(platform "$1" BARE) &&
        one_of "vm/platforms: $1: BARE" "$bare" no yes chroot; }; then
        tap_bail "no machine $1"
    fi
    chrooted=no
    [ "$bare" != chroot ] || chrooted=yes
}
