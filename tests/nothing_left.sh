#!/bin/sh
# Run by CTest after the tests that start the shipped binary on this machine's
# kernel: no process of the given programs may be running any more. Each one
# found is named and killed, and the check fails; so does a machine without
# /proc, where nothing could be seen.
# usage: nothing_left.sh PROGRAM...
[ -r /proc/self/exe ] || { echo "no /proc to look at"; exit 1; }
status=0
for link in /proc/[0-9]*/exe; do
    exe=$(readlink "$link" 2>/dev/null) || continue
    exe=${exe% (deleted)}
    for program in "$@"; do
        [ "$exe" = "$program" ] || continue
        pid=${link#/proc/}
        pid=${pid%/exe}
        echo "left running: $pid \"$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)\" ($program)"
        kill -KILL "$pid" 2>/dev/null
        status=1
    done
done
exit $status
