// Reading /proc.
#include "trace/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>

namespace ktrace {

namespace {

// The names in a directory that are whole decimal numbers, in order; nothing if it cannot be
// read.
std::optional<std::vector<long>> numbered_entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return std::nullopt;
    }
    std::vector<long> out;
    while (const dirent *e = readdir(d)) {
        const char *end = e->d_name + strlen(e->d_name);
        long n = 0;
        auto [stop, ec] = std::from_chars(e->d_name, end, n);
        // The whole name must be used up: "self" yields no number, and "12a" stops before its end.
        if (ec == std::errc() && stop == end && stop != e->d_name) {
            out.push_back(n);
        }
    }
    closedir(d);
    // readdir promises no order, and callers rely on ascending numbers.
    std::sort(out.begin(), out.end());
    return out;
}

// text as a whole decimal number, or nothing.
template <typename T> std::optional<T> number(const std::string &text) {
    // from_chars takes no leading blank or plus sign and reports a value too large for T, so each
    // of these gives nothing; a minus is accepted for signed types only.
    T value{};
    auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || stop != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Where the proc file system is mounted, unless a caller names another.
constexpr const char proc_root[] = "/proc";

// "PROC/PID/NAME".
std::string entry(const std::string &proc, long pid, const std::string &name) {
    return proc + "/" + std::to_string(pid) + "/" + name;
}

} // namespace

// The text is empty both for an empty file and for one that cannot be opened; ok, if given, tells
// the two apart.
std::string read_file(const std::string &path, bool *ok) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ok != nullptr) {
        *ok = fd >= 0;
    }
    if (fd < 0) {
        return {};
    }
    return read_all(fd);
}

// Takes over fd and closes it, so the caller must not use it again. Reading goes on until a read
// returns zero or fails, and what was gathered by then is returned.
std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::string proc_path(pid_t pid, const char *name) {
    return entry(proc_root, pid, name);
}

std::string proc_file(pid_t pid, const char *name) {
    return read_file(proc_path(pid, name));
}

std::optional<Stat> stat_of(pid_t pid) {
    return parse_stat(proc_file(pid, "stat"));
}

std::optional<Stat> parse_stat(std::string_view text) {
    // The command name between the parentheses may hold anything; the fields come after it.
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream in(std::string(text.substr(close + 1)));
    std::vector<std::string> f;
    for (std::string word; in >> word;) {
        f.push_back(word);
    }
    // state ppid pgrp session tty_nr tpgid flags ... starttime (the 20th after the name)
    if (f.size() < 20 || f[0].size() != 1) {
        return std::nullopt;
    }
    std::optional<pid_t> ppid = number<pid_t>(f[1]), pgrp = number<pid_t>(f[2]),
                         session = number<pid_t>(f[3]);
    std::optional<int> tty = number<int>(f[4]);
    std::optional<unsigned long> flags = number<unsigned long>(f[6]);
    std::optional<unsigned long long> start = number<unsigned long long>(f[19]);
    if (!ppid || !pgrp || !session || !tty || !flags || !start) {
        return std::nullopt;
    }
    return Stat{f[0][0], *ppid, *pgrp, *session, *tty, *flags, *start};
}

bool kernel_thread(const Stat &stat) {
    constexpr unsigned long pf_kthread = 0x00200000;
    return (stat.flags & pf_kthread) != 0;
}

// The colon in the key keeps a name from matching a longer one: "Cpus_allowed" does not find
// "Cpus_allowed_list:". Runs of blanks become single spaces, so a tabbed "Uid:" line reads like
// "1000 1000 1000 1000".
std::string status_field(pid_t pid, const char *name) {
    std::istringstream in(proc_file(pid, "status"));
    std::string key = std::string(name) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0) {
            continue;
        }
        std::istringstream words(line.substr(key.size()));
        std::string out;
        for (std::string w; words >> w;) {
            out += (out.empty() ? "" : " ") + w;
        }
        return out;
    }
    return {};
}

// The masks are hexadecimal without a prefix, with signal n at bit n - 1: 4000 stands for signal
// 15. A missing field or process gives 0, the same as an empty mask.
uint64_t status_mask(pid_t pid, const char *name) {
    std::string mask = status_field(pid, name);
    uint64_t value = 0;
    auto [stop, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), value, 16);
    return ec == std::errc() && stop == mask.data() + mask.size() ? value : 0;
}

// Joins the signals pending for the thread with those pending for the whole process, then drops
// the blocked ones: 1 and 4000 with 1 blocked leave 4000.
uint64_t pending_signals(pid_t pid) {
    return (status_mask(pid, "SigPnd") | status_mask(pid, "ShdPnd")) & ~status_mask(pid, "SigBlk");
}

std::string cmdline(pid_t pid) {
    return proc_file(pid, "cmdline");
}

std::string readable_title(std::string_view raw) {
    // If raw is empty or all NULs, the search returns npos, and adding 1 wraps to 0, which gives
    // an empty title. Otherwise only trailing NULs are cut, so those between arguments are left to
    // become spaces.
    std::string s(raw.substr(0, raw.find_last_not_of('\0') + 1));
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
}

std::optional<std::string> link_of(pid_t pid, const char *name) {
    char buf[PATH_MAX];
    ssize_t n = readlink(proc_path(pid, name).c_str(), buf, sizeof buf);
    if (n < 0) {
        return std::nullopt;
    }
    // readlink adds no terminating NUL, so the length must come from n.
    return std::string(buf, static_cast<size_t>(n));
}

// An empty vector means a process with no open descriptors; nothing means that its directory could
// not be read.
std::optional<std::vector<int>> descriptors(pid_t pid) {
    std::optional<std::vector<long>> fds = numbered_entries(proc_path(pid, "fd"));
    if (!fds) {
        return std::nullopt;
    }
    return std::vector<int>(fds->begin(), fds->end());
}

std::vector<pid_t> processes() {
    std::vector<long> pids = numbered_entries(proc_root).value_or(std::vector<long>{});
    return std::vector<pid_t>(pids.begin(), pids.end());
}

std::vector<pid_t> children(pid_t parent) {
    return children_in(proc_root, parent);
}

std::vector<pid_t> children_from_stats(pid_t parent) {
    return children_from_stats_in(proc_root, parent);
}

std::vector<pid_t> children_in(const std::string &proc, pid_t parent) {
    // Each thread's children, as the kernel lists them for it: a read for each thread where the
    // walk reads every process's stat. A kernel built without those lists has none to open; a
    // list that cannot be read would lose that thread's children, so the walk answers then too.
    std::string task = entry(proc, parent, "task");
    std::optional<std::vector<long>> threads = numbered_entries(task);
    if (!threads || threads->empty()) {
        return children_from_stats_in(proc, parent);
    }
    std::vector<pid_t> out;
    for (long tid : *threads) {
        bool ok = false;
        std::string list = read_file(entry(task, tid, "children"), &ok);
        if (!ok) {
            return children_from_stats_in(proc, parent);
        }
        const char *at = list.data(), *end = list.data() + list.size();
        while (at < end) {
            pid_t pid = 0;
            auto [stop, ec] = std::from_chars(at, end, pid);
            if (ec != std::errc()) {
                break;
            }
            out.push_back(pid);
            at = stop + 1;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<pid_t> children_from_stats_in(const std::string &proc, pid_t parent) {
    std::vector<pid_t> out;
    for (long pid : numbered_entries(proc).value_or(std::vector<long>{})) {
        std::optional<Stat> s = parse_stat(read_file(entry(proc, pid, "stat")));
        if (s && s->ppid == parent) {
            out.push_back(static_cast<pid_t>(pid));
        }
    }
    return out;
}

} // namespace ktrace
