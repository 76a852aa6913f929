#!/bin/sh
# The shipped binary is an i386 executable that needs nothing but the C library.
set -eu
bin=$1
info=$(file -b "$bin")
case $info in
    "ELF 32-bit LSB "*"Intel 80386"*) ;;
    *) echo "not an i386 ELF executable: $info"; exit 1 ;;
esac
libs=$(ldd "$bin" | awk '{print $1}' | grep -v -e '^linux-gate\.so' -e '^/lib/ld-linux\.so' || true)
if [ "$libs" != "libc.so.6" ]; then
    echo "links more than the C library:"; echo "$libs"; exit 1
fi
echo "ok: $info"
