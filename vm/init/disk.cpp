#include "vm/init/disk.h"
#include "vm/init/text.h"
#include "vm/init/waits.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "trace/proc.h"

namespace {

constexpr const char mount_point[] = "/disk";
constexpr const char file[] = "/disk/dirty";

// Lets the kernel's flushers finish what they were asked to do. A sync
// (code 1 is one) also asks every flusher to write all that is dirty, and a
// flusher gets to that after the work the sync waits for, so on a loaded
// host it may come late and write data dirtied since. Two syncfs calls: the
// second's work runs only once the pass that took up any such request is
// over, and syncfs asks for nothing more.
void drain_flushers() {
    int fd = open(mount_point, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        syncfs(fd);
        close(fd);
    }
}

} // namespace

std::string disk_setup() {
    // With the kernel's periodic writeback an hour away, dirty data stays until
    // something flushes it (or until a tenth of the memory is dirty, which
    // these tests never reach). Not 0, which turns it off but wakes the
    // flusher at the first inode dirtied: a flusher that runs while the disk
    // has no writes done, and so no share of the background limit, writes
    // all that is dirty on it.
    if (put_file("/proc/sys/vm/dirty_expire_centisecs", "360000\n") != 0 ||
        put_file("/proc/sys/vm/dirty_writeback_centisecs", "360000\n") != 0) {
        return "periodic writeback could not be put off";
    }
    mkdir(mount_point, 0755);
    if (mount("/dev/vda", mount_point, "ext2", 0, nullptr) != 0) {
        return "mount of /dev/vda failed errno=" + std::to_string(errno);
    }
    return "ready";
}

bool dirty_the_disk(long kb) {
    drain_flushers();
    static unsigned char fill = 0;
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // One write, quick even on a loaded machine, so that no flush comes
    // between it and the look at what it left dirty.
    std::vector<char> data((size_t)kb * 1024, (char)++fill);
    bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    return close(fd) == 0 && ok;
}

long dirty_kb() {
    // The counts each processor keeps are folded into the totals only now and
    // then; reading vm/stat_refresh folds them at once.
    ktrace::read_file("/proc/sys/vm/stat_refresh");
    std::string m = ktrace::read_file("/proc/meminfo");
    size_t at = m.find("\nDirty:");
    return at == std::string::npos ? -1 : std::strtol(m.c_str() + at + 7, nullptr, 10);
}

long disk_written_kb() {
    // The seventh field of the block device's statistics: sectors written.
    std::vector<std::string> f = words(ktrace::read_file("/sys/block/vda/stat"));
    return f.size() < 7 ? -1 : std::strtol(f[6].c_str(), nullptr, 10) / 2;
}

bool dirty_gone_within(long long ms) {
    return wait_until(ms, [] { return dirty_kb() == 0; });
}
