#include "vm/init/disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "vm/init/process.h"

namespace {

constexpr const char mount_point[] = "/disk";
constexpr const char file[] = "/disk/dirty";

} // namespace

std::string disk_setup() {
    mkdir(mount_point, 0755);
    if (mount("/dev/vda", mount_point, "ext2", 0, nullptr) != 0) {
        return "mount of /dev/vda failed errno=" + std::to_string(errno);
    }
    // With the kernel's periodic writeback an hour away, dirty data stays until
    // something flushes it (or until a tenth of the memory is dirty, which
    // these tests never reach). Not 0, which turns it off: then the first
    // inode dirtied wakes the flusher at once, and one that runs late on a
    // loaded host writes everything, a new disk having no share of the
    // background limit yet.
    if (put_file("/proc/sys/vm/dirty_expire_centisecs", "360000\n") != 0 ||
        put_file("/proc/sys/vm/dirty_writeback_centisecs", "360000\n") != 0) {
        return "periodic writeback could not be put off";
    }
    return "ready";
}

bool dirty_the_disk(long kb) {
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
    slurp("/proc/sys/vm/stat_refresh");
    std::string m = slurp("/proc/meminfo");
    size_t at = m.find("\nDirty:");
    return at == std::string::npos ? -1 : std::atol(m.c_str() + at + 7);
}

long disk_written_kb() {
    // The seventh field of the block device's statistics: sectors written.
    std::vector<std::string> f = words(slurp("/sys/block/vda/stat"));
    return f.size() < 7 ? -1 : std::atol(f[6].c_str()) / 2;
}

bool dirty_gone_within(long long ms) {
    return wait_until(ms, [] { return dirty_kb() == 0; });
}
