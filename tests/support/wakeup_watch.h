// What the machine itself does to any audio client: a real-time thread wakes
// every millisecond and notes how late each wake-up came (a virtual machine's
// stalls, other real-time work). Used beside live device runs to tell the
// machine's stalls from the engine's own faults.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace qxtest {

struct Stall {
    std::chrono::steady_clock::time_point at;  // when the late wake-up came
    double lateMs = 0.0;
};

struct Wakeups {
    int64_t count = 0;
    int over10 = 0, over30 = 0;
    double worstMs = 0.0;
    std::vector<Stall> stalls;  // wake-ups more than kStallMs late (the first kMaxStalls)
    // The share of all CPUs' time the hypervisor gave to other guests
    // meanwhile (steal time in /proc/stat; 0 on real hardware, -1 if unread).
    double stealShare = -1.0;
};

class WakeupWatch {
public:
    static constexpr double kStallMs = 5.0;
    static constexpr size_t kMaxStalls = 256;

    explicit WakeupWatch(bool on = true);
    ~WakeupWatch() { stop(); }
    WakeupWatch(const WakeupWatch&) = delete;
    WakeupWatch& operator=(const WakeupWatch&) = delete;
    // Ends the watch (once) and returns what it saw.
    Wakeups stop();

private:
    void run();
    std::atomic<bool> done_{false};
    // Steal and total CPU time at the start, in clock ticks (-1 if unread,
    // and once stop() has taken the share).
    long long stealAtStart_ = -1, totalAtStart_ = -1;
    Wakeups seen_;
    std::thread thread_;
};

}  // namespace qxtest
