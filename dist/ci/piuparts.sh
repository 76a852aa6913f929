#!/bin/sh
# piuparts on the package, as Debian's archive runs it: in a clean tree of
# each release, the package installed and purged, then its previous release
# installed with apt, upgraded to this one and purged; piuparts fails on a
# file, link or process that is left behind, and on a maintainer script that
# fails. On Debian 12 i386, the package's own platform, and on Debian 13
# amd64 through multiarch (the tree takes i386 packages, and has the i386 C
# library, first). The trees are
# check-fresh's minimal ones (vm/rootfs), copied; the mirrors the host's.
#
# The previous release is the last one built before the package had a
# Debian source package, by its own make deb of then: the commit before the
# one that removed dist/changelog, its Debian changelog. Its version is the
# changelog's second entry.
#
# Run as root, after make deb (it builds the package when BUILD holds none);
# the logs stay in BUILD/piuparts/. Prints TAP (tests/tap.sh), for prove.
# usage: dist/ci/piuparts.sh [BUILD]
set -eu
cd "$(dirname "$0")/../.."
# shellcheck source=../../tests/tap.sh source-path=SCRIPTDIR
. tests/tap.sh
# shellcheck source=SCRIPTDIR/../../vm/tables.sh
. vm/tables.sh

BUILD=${1:-build}
if [ "$(id -u)" != 0 ]; then
    tap_bail "must run as root (piuparts works in chroots)"
fi
sh dist/tools/build-deps --only --install piuparts mmdebstrap arch-test dpkg-scanpackages:dpkg-dev >&2 ||
    tap_bail "tools are missing (see above)"

version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
deb=$BUILD/korvane_${version}_i386.deb
[ -f "$deb" ] || make deb BUILD="$BUILD" >&2 || tap_bail "make deb failed"
out=$BUILD/piuparts
mkdir -p "$out"
work=$(mktemp -d "$(cd "$out" && pwd)/work.XXXXXX")
trap 'rm -rf "$work"; git worktree prune' EXIT
trap 'exit 1' HUP INT TERM

# The previous release, built from its own tree.
previous=$(dpkg-parsechangelog -l debian/changelog --offset 1 --count 1 -SVersion)
removed=$(git log -1 --format=%H --diff-filter=D -- dist/changelog 2>/dev/null) ||
    tap_bail "no history of dist/changelog here (a shallow clone?): the previous release cannot be built"
[ -n "$removed" ] || tap_bail "no commit removed dist/changelog: no previous release to build"
# Its package goes to a local archive that holds it alone, which piuparts
# gives apt inside.
repo=$work/previous-release
mkdir -p "$repo"
git worktree add -q --detach "$work/previous" "$removed^" >&2
(cd "$work/previous" && make deb BUILD="$work/previous/build" \
    CMAKE_FLAGS="-DKORVANE_TESTS=OFF -DKORVANE_TOOLS=OFF" &&
    cp "build/korvane_${previous}_i386.deb" "$repo/") >"$out/previous.log" 2>&1 || true
git worktree remove --force "$work/previous" >&2
old=$repo/korvane_${previous}_i386.deb
if [ -f "$old" ] && [ "$(dpkg-deb -f "$old" Version)" = "$previous" ]; then
    tap_ok "the previous release, korvane $previous, built from $(git rev-parse --short "$removed^")"
else
    tail -n 20 "$out/previous.log" | tap_diag
    tap_bail "could not build the previous release, korvane $previous"
fi
(cd "$repo" && dpkg-scanpackages --multiversion . 2>/dev/null >Packages)

# One release: its tree from vm/rootfs, copied, with i386 taken where the
# release's architecture is another; piuparts in that copy.
piuparts_on() { # PLATFORM
    name=$1
    if ! { suite=$(platform "$name" SUITE) && arch=$(platform "$name" ARCH); }; then
        tap_bail "no platform $name"
    fi
    tree=$(vm/rootfs "$BUILD/fresh/cache" minbase "$name" 2>"$out/$name-tree.log") || {
        tail -n 20 "$out/$name-tree.log" | tap_diag
        tap_not_ok "$name: no $suite tree"
        return
    }
    chroot=$work/$name
    cp -a "$tree" "$chroot"
    rm -f "$chroot/.complete"
    # Elsewhere, the machine takes i386 packages and has the i386 C library
    # already: piuparts would otherwise remove that with the package, and
    # apt refuses to remove the i386 essential packages it brings.
    if [ "$arch" != i386 ]; then
        sh dist/tools/in-tree "$chroot" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c \
            'dpkg --add-architecture i386 && apt-get update -qq &&
             DEBIAN_FRONTEND=noninteractive apt-get install -qq -y libc6:i386 >/dev/null &&
             rm -rf /var/lib/apt/lists/*' >"$out/$name-i386.log" 2>&1 </dev/null || {
            tail -n 20 "$out/$name-i386.log" | tap_diag
            tap_not_ok "$name: the tree does not take the i386 C library"
            rm -rf "$chroot"
            return
        }
    fi
    # The release's main archive is piuparts' mirror; its updates and
    # security archives, from which the tree took what they hold, come as
    # extra archives, so that apt finds the same versions for i386.
    sources=$(vm/mirrors "$suite")
    mirror=$(echo "$sources" | awk -v s="$suite" '$3 == s { print $2; exit }')
    set -- --extra-repo="deb [trusted=yes] file://$repo ./"
    while IFS= read -r line; do
        case $line in
        "deb $mirror $suite "*) ;;
        *) set -- "$@" --extra-repo="$line" ;;
        esac
    done <<EOF
$sources
EOF
    log=$out/$name.log
    rm -f "$log"
    status=0
    piuparts --existing-chroot="$chroot" --arch="$arch" -d "$suite" -m "$mirror main" \
        --bindmount="$repo" "$@" -l "$log" "$deb" >/dev/null 2>&1 || status=$?
    rm -rf "$chroot"
    # Both tests ran, and passed: the upgrade test runs only where apt knows
    # the previous release.
    ends=$(grep -o 'PASS: .*\|FAIL: .*' "$log" 2>/dev/null | paste -sd';' -)
    case "$status:$ends" in
    "0:PASS: Installation and purging test.;PASS: Installation, upgrade and purging tests.;PASS: All tests.")
        tap_ok "$name: piuparts: $ends"
        ;;
    *)
        tap_not_ok "$name: piuparts: status $status, '${ends:-no verdict}'"
        grep -v ' DEBUG: ' "$log" 2>/dev/null | tail -n 40 | tap_diag
        ;;
    esac
}

piuparts_on bookworm-i386
piuparts_on trixie-amd64
tap_done
