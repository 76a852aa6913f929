# What dist/ci/check-fresh and dist/ci/fresh-machine share: the machines,
# what they need, and the clock. Sourced after tests/tap.sh.
# shellcheck shell=sh disable=SC2034 # the two scripts use what each needs

machines="bookworm-amd64 bookworm-i386 trixie-amd64"
tools="mmdebstrap arch-test git unshare:util-linux pivot_root:util-linux"

stamp() {
    date +%s.%N
}
elapsed() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f s", b - a }'
}

# What each machine is: its tree's vm/rootfs flavor, its suite and its
# architecture, and whether the chroot runs follow in it.
machine() { # NAME
    case $1 in
    bookworm-amd64) flavor=minbase suite=bookworm arch=amd64 chrooted=yes ;;
    bookworm-i386) flavor=minbase-i386 suite=bookworm arch=i386 chrooted=no ;;
    trixie-amd64) flavor=trixie-minbase suite=trixie arch=amd64 chrooted=no ;;
    *) tap_bail "no machine $1" ;;
    esac
}
