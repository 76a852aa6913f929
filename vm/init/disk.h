// The guest's disk: QEMU's virtio disk with an ext2 file system, where the
// boots that flush leave dirty data and watch it go out. The kernel's own
// periodic writeback is put an hour off, so that only a flush writes it.
#pragma once

#include <string>

// Mounts the disk on /disk and puts the kernel's periodic writeback off;
// "ready" or what failed.
std::string disk_setup();
// Writes kb KiB of new data into a file on the disk, without syncing it, once
// the kernel's flushers have finished what they were asked before.
bool dirty_the_disk(long kb);
// The kernel's count of dirty file data, in KiB (/proc/meminfo, with the
// processors' counts folded in first), or -1.
long dirty_kb();
// The KiB written to the disk since it was attached, or -1.
long disk_written_kb();
// Waits up to ms milliseconds for no dirty data to be left; whether it went.
bool dirty_gone_within(long long ms);
