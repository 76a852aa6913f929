// The program's fixed texts, as its users see them.
#pragma once

#include <string>
#include <vector>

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

inline std::string usage_for(const std::string &argv0) {
    return "usage: " + argv0 +
           " [-012345678] [-d] [-s sync-delay] [-f flush-delay]\n"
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
