// How long the guest's checks wait for what they watch, in milliseconds: every deadline of
// theirs, named here once. One factor lengthens them all on a slow machine: korvane.slow=N on
// the kernel command line (VM_SLOW, which vm/boot passes on) multiplies every wait by N.
#pragma once

namespace deadline {
// A call that has not returned by then is held by the kernel (a second flush daemon's code 0).
inline constexpr long long held = 1000;
// Both daemons back where they spend their time (the flush daemon in its call, the update
// process in its pause), each awake for a moment now and then.
inline constexpr long long settle = 2000;
// A change that follows at once from what the check did: a stop that shows as state T, a daemon
// back in its call after a signal or a handler, a process gone, what a run left behind.
inline constexpr long long change = 3000;
// A process that must start first: a new daemon in its call, a child's end after a signal.
inline constexpr long long start = 5000;
// The program's entry to its end and its daemons found, a user's process to its end.
inline constexpr long long entry = 10000;
// One command line of the shared list or of the generated sweep, run to its end.
inline constexpr long long command = 20000;
// The raw sweep of call 134, run to its end.
inline constexpr long long raw_sweep = 600000;
// The dirty data written out by the flush daemon within one period of 1 s (set by the check),
// and by the update process within its sync delay of 1 s (-s 1) and a margin of 300 ms.
inline constexpr long long flush_period = 1000;
inline constexpr long long sync_delay = 1300;
} // namespace deadline

// ms times this boot's slow factor: 1, unless the kernel command line says korvane.slow=N.
long long slowed(long long ms);
