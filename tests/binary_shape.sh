#!/bin/sh
# The shipped binary is an i386 executable that needs nothing but the C library.
# Its ELF header says which machine it is for: read as bytes, not as any tool
# words them.
set -eu
bin=$1
# Bytes 0-3 are the magic, 4 the class (1: 32-bit), 5 the byte order (1:
# little-endian), 16-17 the type (2: an executable, 3: a shared object, as a
# position-independent executable is) and 18-19 the machine (3: i386), both
# little-endian.
# shellcheck disable=SC2046 # one word a byte
set -- $(od -An -v -tu1 -N20 "$bin")
if [ $# != 20 ]; then
    echo "not an ELF executable: $# bytes of header"
    exit 1
fi
magic="$1 $2 $3 $4" class=$5 order=$6
shift 16
type=$(($1 + 256 * $2)) machine=$(($3 + 256 * $4))
info="class $class, byte order $order, type $type, machine $machine"
if [ "$magic" != "127 69 76 70" ] || [ "$class" != 1 ] || [ "$order" != 1 ] ||
    { [ "$type" != 2 ] && [ "$type" != 3 ]; } || [ "$machine" != 3 ]; then
    echo "not an i386 ELF executable: $info"
    exit 1
fi
libs=$(ldd "$bin" | awk '{print $1}' | grep -v -e '^linux-gate\.so' -e '^/lib/ld-linux\.so' || true)
if [ "$libs" != "libc.so.6" ]; then
    echo "links more than the C library:"; echo "$libs"; exit 1
fi
echo "ok: ELF $info"
