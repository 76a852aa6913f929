// Checks made from a seed, the same wherever they are made: command lines of the shipped
// program, each with the caller that runs it, and scripts of raw calls 134. The test guest
// makes them from the seed on its kernel command line and runs them on its kernel; the host
// makes them again from the same seed and runs them under the simulator. Nothing here depends
// on the word size, the C library's random numbers or the order of anything but the seed, so
// that the static i386 guest and the 64-bit host make the same ones.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The ordinary user's id (uid and gid), for the callers that are not root.
inline constexpr uint32_t ordinary_uid = 1000;

// Who runs a check. The kernel answers those that hold CAP_SYS_ADMIN, whatever their id; the
// program takes the daemon's road for effective uid 0 and the one-shot flush for any other.
enum class caller { root, user, root_without_admin, user_with_admin };

inline constexpr caller every_caller[] = {caller::root, caller::user, caller::root_without_admin,
                                          caller::user_with_admin};

// "root", "user", "root-without-admin" or "user-with-admin".
const char *caller_name(caller who);
// The caller named name; false if there is none.
bool caller_named(const std::string &name, caller &who);
// Its effective user id: 0 or ordinary_uid.
uint32_t caller_uid(caller who);
// Whether it holds CAP_SYS_ADMIN among its effective capabilities.
bool caller_admin(caller who);

// A seed, a line's number or a count of lines as a command line gives it: a whole decimal
// number, nothing before or after it; false for anything else.
bool whole_number(const std::string &text, uint64_t &value);

// One generated command line.
struct generated_line {
    long number = 0;               // its place among the lines of its seed, from 0
    caller who = caller::root;     // who runs it
    std::vector<std::string> args; // the words after argv[0]
};

// Line number of seed. Each line comes from a generator of its own, so that one line can be
// made again alone.
generated_line generate_line(uint64_t seed, long number);

// A line as a listing shows it: "line N", then its command line as the report names it
// ("command CALLER" and the quoted words).
std::string listed(const generated_line &line);

// Where a raw call's data word points, or what it holds.
enum class data_kind {
    value,     // the word itself
    good,      // a writable int
    null,      // address 0
    page_end,  // `value` bytes (1..4) before a page that cannot be written
    read_only, // a page that can only be read
    no_access, // a page that can be neither read nor written
    unmapped,  // 0x1000: never mapped
    high,      // 0xc0000000: the kernel's half of an i386 address space
    top,       // 0xfffffffc: the last four bytes of any 32-bit address space
};

// One call 134 of a raw script.
struct raw_call {
    int32_t code = 0;
    data_kind kind = data_kind::value;
    int32_t value = 0; // the data word (kind value), or the bytes before the page (page_end)
};

// What a raw script does to its flush daemon, or from beside it, while it is held.
enum class daemon_act {
    usr1,    // SIGUSR1, caught (its handler may call code 0 again)
    usr2,    // SIGUSR2, caught
    hangup,  // SIGHUP, ignored
    stop,    // SIGSTOP
    cont,    // SIGCONT
    claim,   // another process calls code 0, and is killed if it is held
    take,    // another process calls code 0, and stays if it is held
    release, // lets a daemon that waits (see daemon_scene) go on
    flush,   // the script's own process calls code 1
    read,    // the script's own process reads tunable 6
    term,    // SIGTERM, fatal
    intr,    // SIGINT, fatal
    kill,    // SIGKILL
};

// A flush daemon held by the script: how it catches its signals, and what is done to it. The
// script then sees what a new daemon gets.
struct daemon_scene {
    bool restart = false; // its handlers are installed with SA_RESTART
    bool again = false;   // its SIGUSR1 handler calls code 0 again
    bool waits = false;   // its SIGUSR1 handler first waits for a release
    bool jumps = false;   // its SIGUSR1 handler leaves by siglongjmp; the daemon then waits for
                          // a release, and calls code 0 again
    std::vector<daemon_act> acts;
};

// One step of a raw script: a call, or a held daemon.
struct raw_step {
    bool daemon = false;
    raw_call call;
    daemon_scene held;
};

// The raw script of seed for who: every code, the edges of the data word, random calls, and
// flush daemons held, signalled and ended.
std::vector<raw_step> generate_raw(uint64_t seed, caller who);

// A step as one line, such as "call 2 page-end 3" or "daemon restart again: usr1 claim kill".
std::string describe(const raw_step &step);
// An act's name, as describe writes it.
const char *act_name(daemon_act act);
