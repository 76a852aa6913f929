# The checks' tables and what the scripts that read them share. Source it
# from the top of the tree (`. vm/tables.sh`), then:
#
#   table FILE [COLUMN=VALUE...] COLUMN...
#                    FILE's rows, one a line, cut to the COLUMNs named, in
#                    the order named; only the rows whose COLUMN is VALUE for
#                    every COLUMN=VALUE given. A table's columns are named by
#                    its header, the last comment line before its first row
#                    that holds names in capitals and nothing else; every
#                    other comment and blank line is left out. The first
#                    column names the row. A row with more or fewer words
#                    than the header has names, a row named as an earlier
#                    one, a name the header lacks, or a table without a
#                    header is an error: it says which on standard error and
#                    fails.
#   platform NAME COLUMN
#                    one column of the platform NAME (vm/platforms); fails
#                    on a platform the table lacks
#   one_of WHAT VALUE WORD...
#                    true when VALUE is one of the WORDs; otherwise says that
#                    WHAT cannot be VALUE and fails
#   qemu_arch ARCH   the machine QEMU emulates for Debian's architecture ARCH
#   stock_kernel BUILD PLATFORM
#                    fetches the platform's stock kernel, with its modules,
#                    into BUILD/vm/stock-PLATFORM once, for every check that
#                    boots it, and prints its image's path
#   platforms        vm/platforms, checked: PLATFORM SUITE ARCH KERNEL BARE
#                    QEMU, the last the machine QEMU emulates
#   boots            vm/boots, checked: BOOT KIND PLATFORM KERNEL TIMED
#                    EXPECT SIM QEMU
#   machines         vm/systemd/machines, checked: NAME PLATFORM SCENARIO
#                    INSTALL INIT DISKS QEMU
#                    Each of these three fails, and says why on standard
#                    error, on a row that names what the checks do not know
#                    (a platform, a value of a column, a file of its kind)
#   matrix           what runs on each platform, from the three tables, as a
#                    Markdown table (doc/TESTING.md holds it; make platforms
#                    prints it)
#   crashed_console LOG
#                    where vm/boot keeps the console of a boot that QEMU
#                    crashed under, beside the boot's console LOG
#   stamp            the clock, in seconds
#   elapsed A B      the time from stamp A to stamp B, as "12.3 s"
#
# The tables: vm/platforms, the platforms; vm/boots, the test guest's boots
# on them; vm/systemd/machines, the package machines on them.
# shellcheck shell=sh

table() { # FILE [COLUMN=VALUE...] COLUMN...
    awk -v file="$1" -v args="$(shift && echo "$*")" '
        function fail(why) { print file ": " why >"/dev/stderr"; failed = 1; exit 1 }
        BEGIN {
            n = split(args, a, " ")
            for (i = 1; i <= n; i++) {
                if (a[i] ~ /=/) { f++; fcol[f] = substr(a[i], 1, index(a[i], "=") - 1); fval[f] = substr(a[i], index(a[i], "=") + 1) }
                else { o++; ocol[o] = a[i] }
            }
        }
        /^#/ {
            if (!rows && $0 ~ /^#[ \t]+[A-Z]+([ \t]+[A-Z]+)*[ \t]*$/) header = substr($0, 2)
            next
        }
        /^[ \t]*$/ { next }
        !rows++ {
            if (header == "") fail("no header (a comment line of the columns'"'"' names) before its first row")
            ncols = split(header, names, " ")
            for (i = 1; i <= ncols; i++) col[names[i]] = i
            for (i = 1; i <= o; i++) if (!(ocol[i] in col)) fail("no column " ocol[i])
            for (i = 1; i <= f; i++) if (!(fcol[i] in col)) fail("no column " fcol[i])
        }
        {
            if (NF != ncols) fail("line " FNR ": " NF " words, where the header names " ncols " columns: " $0)
            if ($1 in named) fail("line " FNR ": a second row named " $1)
            named[$1] = 1
            for (i = 1; i <= f; i++) if ($col[fcol[i]] != fval[i]) next
            line = ""
            for (i = 1; i <= o; i++) line = line (i > 1 ? " " : "") $col[ocol[i]]
            print line
        }
        END { if (!failed && !rows) fail("no rows") }
    ' "$1"
}

platform() { # NAME COLUMN
    platform_value=$(table vm/platforms "PLATFORM=$1" "$2") || return 1
    if [ -z "$platform_value" ]; then
        echo "vm/platforms: no platform $1" >&2
        return 1
    fi
    echo "$platform_value"
}

one_of() { # WHAT VALUE WORD...
    what=$1 value=$2
    shift 2
    for word in "$@"; do
        [ "$value" != "$word" ] || return 0
    done
    echo "$what cannot be '$value' (only: $*)" >&2
    return 1
}

qemu_arch() { # ARCH
    case $1 in
    i386) echo i386 ;;
    amd64) echo x86_64 ;;
    *) echo "no QEMU machine for the architecture '$1'" >&2 && return 1 ;;
    esac
}

stock_kernel() { # BUILD PLATFORM
    stock_suite=$(platform "$2" SUITE) && stock_package=$(platform "$2" KERNEL) &&
        vm/stock-kernel "$1/vm/stock-$2" "$stock_suite" "$stock_package"
}

platforms() {
    rows_read=$(table vm/platforms PLATFORM SUITE ARCH KERNEL BARE) || return 1
    while read -r name suite arch kernel bare; do
        if ! { qemu=$(qemu_arch "$arch") && one_of "vm/platforms: $name: BARE" "$bare" no yes chroot; }; then
            return 1
        fi
        echo "$name $suite $arch $kernel $bare $qemu"
    done <<EOF
$rows_read
EOF
}

boots() {
    rows_read=$(table vm/boots BOOT KIND PLATFORM KERNEL TIMED EXPECT SIM) || return 1
    while read -r name kind platform kernel timed expect sim; do
        if ! { arch=$(platform "$platform" ARCH) && qemu=$(qemu_arch "$arch") &&
            one_of "vm/boots: $name: KERNEL" "$kernel" test stock &&
            one_of "vm/boots: $name: TIMED" "$timed" yes no &&
            one_of "vm/boots: $name: EXPECT" "$expect" yes no &&
            one_of "vm/boots: $name: SIM" "$sim" none cases generated; }; then
            return 1
        fi
        why=""
        if [ ! -f "vm/init/$kind.cpp" ]; then
            why="no vm/init/$kind.cpp for its kind"
        elif [ "$expect" = yes ] && [ ! -f "vm/expect/$kind" ]; then
            why="no vm/expect/$kind"
        elif [ "$sim" != none ] && [ "$kernel" != test ]; then
            why="the simulator is held against test kernels only"
        fi
        if [ -n "$why" ]; then
            echo "vm/boots: $name: $why" >&2
            return 1
        fi
        echo "$name $kind $platform $kernel $timed $expect $sim $qemu"
    done <<EOF
$rows_read
EOF
}

machines() {
    rows_read=$(table vm/systemd/machines NAME PLATFORM SCENARIO INSTALL INIT DISKS) || return 1
    while read -r name platform scenario install init disks; do
        if ! { arch=$(platform "$platform" ARCH) && qemu=$(qemu_arch "$arch") &&
            one_of "vm/systemd/machines: $name: INSTALL" "$install" none dpkg apt &&
            one_of "vm/systemd/machines: $name: INIT" "$init" systemd sysvinit &&
            one_of "vm/systemd/machines: $name: DISKS" "$disks" none two; }; then
            return 1
        fi
        if [ ! -f "vm/systemd/guest/$scenario.sh" ]; then
            echo "vm/systemd/machines: $name: no scenario vm/systemd/guest/$scenario.sh" >&2
            return 1
        fi
        echo "$name $platform $scenario $install $init $disks $qemu"
    done <<EOF
$rows_read
EOF
}

matrix() {
    matrix_platforms=$(platforms) && matrix_boots=$(boots) && matrix_machines=$(machines) || return 1
    echo "| platform | release | architecture | the test guest's boots (vm/check) | package machines (vm/systemd/check) | bare tree (make check-fresh) |"
    echo "|---|---|---|---|---|---|"
    echo "$matrix_platforms" | while read -r name suite arch kernel bare qemu; do
        # The kinds booted on each kernel, and the machines under each init
        # system, in the tables' order.
        on_kernels=$(echo "$matrix_boots" | awk -v p="$name" -v k="$kernel" -v q="$qemu" '
            $3 == p { kinds[$4] = kinds[$4] (kinds[$4] == "" ? "" : ", ") "`" $2 "`" }
            END {
                if ("test" in kinds) out = "the " q " test kernel: " kinds["test"]
                if ("stock" in kinds) out = out (out == "" ? "" : "; ") "the stock `" k "`: " kinds["stock"]
                print (out == "" ? "—" : out)
            }')
        on_machines=$(echo "$matrix_machines" | awk -v p="$name" '
            $2 == p { if (!($5 in names)) order[++n] = $5; names[$5] = names[$5] (names[$5] == "" ? "" : ", ") "`" $1 "`" }
            END {
                for (i = 1; i <= n; i++) out = out (i > 1 ? "; " : "") order[i] ": " names[order[i]]
                print (out == "" ? "—" : out)
            }')
        case $bare in
        no) bare_runs="—" ;;
        yes) bare_runs="the Quick start and the install, as root" ;;
        chroot) bare_runs="the Quick start and the install, as root; then in a plain chroot, as root and as a user" ;;
        esac
        echo "| \`$name\` | $suite | $arch | $on_kernels | $on_machines | $bare_runs |"
    done
}

crashed_console() { # LOG
    echo "${1%.log}-crashed.log"
}

stamp() {
    date +%s.%N
}
elapsed() { # A B
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f s", b - a }'
}
