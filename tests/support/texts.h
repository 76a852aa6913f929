// The program's fixed texts, as its users see them.
#pragma once

#include <stdio.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Built before any test runs, these end the test program at once if one throws.
// NOLINTBEGIN(cert-err58-cpp)

// The listing's first line.
inline const std::string version_line = "korvane version 1.4\n";

// What the listing prints after each tunable's value, in index order.
inline const std::vector<std::string> tunable_descriptions = {
    "Max fraction of LRU list to examine for dirty blocks",
    "Max number of dirty blocks to write each time korvane activated",
    "Num of clean buffers to be loaded onto free list by refill_freelist",
    "Dirty block threshold for activating korvane in refill_freelist",
    "Percentage of cache to scan for free clusters",
    "Time for data buffers to age before flushing",
    "Time for non-data (dir, bitmap, etc) buffers to age before flushing",
    "Time buffer cache load average constant",
    "LAV ratio (used to determine threshold for buffer fratricide).",
};

// The listing's line of tunable i showing value.
inline std::string listing_line(int i, int32_t value) {
    char buf[160];
    snprintf(buf, sizeof buf, "%d: %5d %s\n", i, value, tunable_descriptions[i].c_str());
    return buf;
}

// A whole listing of values.
inline std::string listing(const std::array<int32_t, 9> &values) {
    std::string s = version_line;
    for (int i = 0; i < 9; i++) {
        s += listing_line(i, values[i]);
    }
    return s;
}

// The whole listing of a kernel whose tunables have their starting values.
inline const std::string default_listing =
    "korvane version 1.4\n"
    "0:    25 Max fraction of LRU list to examine for dirty blocks\n"
    "1:   500 Max number of dirty blocks to write each time korvane activated\n"
    "2:    64 Num of clean buffers to be loaded onto free list by refill_freelist\n"
    "3:   256 Dirty block threshold for activating korvane in refill_freelist\n"
    "4:    15 Percentage of cache to scan for free clusters\n"
    "5:  3000 Time for data buffers to age before flushing\n"
    "6:   500 Time for non-data (dir, bitmap, etc) buffers to age before flushing\n"
    "7:  1884 Time buffer cache load average constant\n"
    "8:     2 LAV ratio (used to determine threshold for buffer fratricide).\n";

// What an ordinary user's run without -d says, started as argv0.
inline std::string not_superuser(const std::string &argv0) {
    return argv0 + ": not run as superuser, korvane() and sync() called.\n";
}

// clang-format off
inline std::string usage_for(const std::string &argv0) {
    return "usage: " + argv0 + " [-012345678] [-d] [-s sync-delay] [-f flush-delay]\n"
           "  -0  Max fraction of LRU list to examine for dirty blocks \n"
           "  -1  Max number of dirty blocks to write each time korvane activated \n"
           "  -2  Num of clean buffers to be loaded onto free list by refill_freelist \n"
           "  -3  Dirty block threshold for activating korvane in refill_freelist \n"
           "  -4  Percentage of cache to scan for free clusters \n"
           "  -5  Time for data buffers to age before flushing \n"
           "  -6  Time for non-data (dir, bitmap, etc) buffers to age before flushing \n"
           "  -7  Time buffer cache load average constant \n"
           "  -8  LAV ratio (used to determine threshold for buffer fratricide) \n"
           "  -d  Display kernel parameters\n"
           "  -f  Call flush this often (in seconds)\n"
           "  -h  Give this help\n"
           "  -s  If acting as update then call sync this often (in seconds)\n";
}

// clang-format on

// NOLINTEND(cert-err58-cpp)
