// Real-time priority for device threads: granted or quietly refused, always
// under a real-time CPU limit, and taken back when a thread runs away.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices/realtime.h"

namespace {

using quavora::realtime::Grant;
using namespace std::chrono_literals;

// Waits by sleeping: a real-time thread that blocks starts its CPU limit afresh.
void sleepUntil(const std::atomic<int>& phase, int value) {
    while (phase.load() != value) std::this_thread::sleep_for(1ms);
}

TEST(Realtime, PromotedThreadRunsUnderTheLimitAndTheSignalDemotesIt) {
    std::atomic<int> phase{0};
    Grant grant = Grant::normal;
    int policyAfterPromotion = -1;
    int policyAfterSignal = -1;
    std::thread device([&] {
        grant = quavora::realtime::promoteCurrentThread();
        policyAfterPromotion = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        phase = 1;
        sleepUntil(phase, 2);
        policyAfterSignal = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        quavora::realtime::forget(quavora::realtime::currentThreadId());
    });
    sleepUntil(phase, 1);

    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
    EXPECT_LE(limit.rlim_max, static_cast<rlim_t>(quavora::realtime::kHardLimitUsec));
    EXPECT_LE(limit.rlim_cur, static_cast<rlim_t>(quavora::realtime::kSoftLimitUsec));

    const int64_t demotedBefore = quavora::realtime::demotions();
    if (grant == Grant::normal) {
        // No privilege and no RealtimeKit: the thread stays as it was.
        EXPECT_EQ(policyAfterPromotion, SCHED_OTHER);
    } else {
        EXPECT_EQ(policyAfterPromotion, SCHED_FIFO);
        // What the kernel sends at the soft limit puts it back to normal.
        raise(SIGXCPU);
        EXPECT_EQ(quavora::realtime::demotions(), demotedBefore + 1);
    }
    phase = 2;
    device.join();
    EXPECT_EQ(policyAfterSignal, SCHED_OTHER);
}

TEST(Realtime, ARunawayThreadFallsBackToNormalPriority) {
    // A promoted thread that never blocks: the kernel's limit fires after
    // 100 ms of real-time CPU and the thread goes on at normal priority.
    std::atomic<bool> promoted{false};
    std::atomic<bool> demoted{false};
    std::thread runaway([&] {
        promoted = quavora::realtime::promoteCurrentThread() != Grant::normal;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (promoted && std::chrono::steady_clock::now() < until) {
            if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER) {
                demoted = true;
                break;
            }
        }
        quavora::realtime::forget(quavora::realtime::currentThreadId());
    });
    runaway.join();
    if (!promoted) GTEST_SKIP() << "this process may not run real-time threads";
    EXPECT_TRUE(demoted) << "still real-time after 5 s of spinning";
}

}  // namespace
