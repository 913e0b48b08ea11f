// Real-time scheduling for the device threads, the way desktop audio clients
// get it: SCHED_FIFO at a modest priority, set directly where the process may
// (CAP_SYS_NICE or an RLIMIT_RTPRIO allowance), else granted by RealtimeKit
// over the system D-Bus; where neither works the thread stays at normal
// priority and nothing is reported.
//
// Before any thread becomes real-time the process gets a CPU-time limit for
// real-time threads (RLIMIT_RTTIME: CPU time used without a blocking call):
// at the soft limit the kernel sends SIGXCPU, whose handler (installed only
// where the process has none) puts every thread promoted here back to normal
// priority, so a runaway render call slows down instead of freezing the
// desktop; the hard limit is the kernel's last resort.
#pragma once

#include <cstdint>

namespace quavora::realtime {

enum class Grant { normal = 0, direct = 1, realtimeKit = 2 };

// Priority asked for (SCHED_FIFO, 1-99); RealtimeKit may allow less.
constexpr int kPriority = 10;
// Real-time CPU-time limits in microseconds (RealtimeKit refuses a process
// whose hard limit exceeds its own maximum, 200 ms by default).
constexpr int64_t kSoftLimitUsec = 100000;
constexpr int64_t kHardLimitUsec = 200000;

// Makes the calling thread real-time; how it was granted. Never throws; may
// wait up to about a second for RealtimeKit, so call it where a thread starts,
// never in a data callback.
Grant promoteCurrentThread();

// The calling thread's kernel id, for forget().
int64_t currentThreadId();

// Forgets a promoted thread (once it has ended): the SIGXCPU handler no
// longer touches its id.
void forget(int64_t threadId);

// Threads put back to normal priority by the SIGXCPU handler so far.
int64_t demotions();

}  // namespace quavora::realtime
