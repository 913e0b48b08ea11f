#include "support/wakeup_watch.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace qxtest {
namespace {

// The steal and total time of all CPUs so far from /proc/stat's "cpu" line;
// false where it cannot be read.
bool readCpuTimes(long long& steal, long long& total) {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return false;
    long long value = 0;
    steal = total = 0;
    // user nice system idle iowait irq softirq steal (guest times are within user and nice)
    for (int field = 0; field < 8; ++field) {
        if (!(in >> value)) return false;
        total += value;
        if (field == 7) steal = value;
    }
    return true;
}

}  // namespace

WakeupWatch::WakeupWatch(bool on) {
    seen_.stalls.reserve(kMaxStalls);
    if (!on) return;
    if (!readCpuTimes(stealAtStart_, totalAtStart_)) stealAtStart_ = totalAtStart_ = -1;
    thread_ = std::thread([this] { run(); });
}

Wakeups WakeupWatch::stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    long long steal = 0, total = 0;
    if (totalAtStart_ >= 0 && readCpuTimes(steal, total) && total > totalAtStart_) {
        seen_.stealShare = static_cast<double>(steal - stealAtStart_) / static_cast<double>(total - totalAtStart_);
    }
    totalAtStart_ = -1;  // the share covers the watch, not a later stop()
    return seen_;
}

void WakeupWatch::run() {
    sched_param param{};
    param.sched_priority = 10;  // below the device threads; stays at normal priority where not allowed
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!done_) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double lateMs = (now.tv_sec - next.tv_sec) * 1e3 + (now.tv_nsec - next.tv_nsec) * 1e-6;
        ++seen_.count;
        seen_.worstMs = std::max(seen_.worstMs, lateMs);
        seen_.over10 += lateMs > 10.0 ? 1 : 0;
        seen_.over30 += lateMs > 30.0 ? 1 : 0;
        if (lateMs > kStallMs && seen_.stalls.size() < kMaxStalls) {
            seen_.stalls.push_back({std::chrono::steady_clock::now(), lateMs});
        }
        if (lateMs > 1.0) next = now;  // a late wake-up counts once, not for every tick it missed
    }
}

}  // namespace qxtest
