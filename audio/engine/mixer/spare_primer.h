// The hand-off of the spare stretcher between the render thread and the
// stretch worker thread. Restarting a stretcher (the library's reset and the
// pre-roll through it) costs several milliseconds of CPU and makes the library
// allocate, so the render thread never does it while a device is waiting:
// it configures the spare and writes its source frames, posts it, and swaps it
// in once the worker has primed it. One job at a time; whoever holds the spare
// (the render thread, or the worker between post and the end of its job) is
// the only thread that touches it. The states are single atomics, so the
// render thread never blocks on the worker.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/mixer/stretcher.h"

namespace quavora {

class SparePrimer {
public:
    SparePrimer() = default;
    SparePrimer(const SparePrimer&) = delete;
    SparePrimer& operator=(const SparePrimer&) = delete;

    // ---- render thread ----
    // The render thread holds the spare: no job is queued or running.
    bool held() const;
    // The last posted job finished and the spare came back primed (implies held()).
    bool primed() const;
    // Frames of input the finished job used (valid when primed()).
    int used() const { return used_; }
    // Takes the spare back: a queued job is withdrawn, a running one is asked
    // to stop. True once the render thread holds it (at once unless a job runs).
    bool reclaim();
    // Hands `spare` (settings and k input frames written) to the worker.
    // Only while held().
    void post(Stretcher& spare, int k);
    // Primes `spare` on the calling thread instead (offline rendering, or no
    // worker). Only while held().
    void primeHere(Stretcher& spare, int k);

    // ---- stretch worker thread ----
    // Runs jobs until `running` turns false (checked after every wake-up).
    void run(const std::atomic<bool>& running);

    // ---- any thread ----
    // Wakes the worker (after a post, and to let it see `running` turn false).
    void wake();

    // Jobs the worker finished, those withdrawn or stopped before the end, and
    // the restarts primed on the render thread itself.
    int64_t jobsDone() const { return jobsDone_.load(std::memory_order_acquire); }
    int64_t jobsDropped() const { return jobsDropped_.load(std::memory_order_acquire); }
    int64_t primedHere() const { return primedHere_.load(std::memory_order_acquire); }

private:
    enum State : int { kHeld, kQueued, kPriming, kPrimed };

    std::atomic<int> state_{kHeld};
    std::atomic<bool> stop_{false};     // the running job should give up
    std::atomic<uint32_t> wakeups_{0};  // the worker waits on changes of this count
    // Written by the side that holds the spare, published by the state change.
    Stretcher* spare_ = nullptr;
    int k_ = 0;
    int used_ = 0;
    std::atomic<int64_t> jobsDone_{0};
    std::atomic<int64_t> jobsDropped_{0};
    std::atomic<int64_t> primedHere_{0};
};

}  // namespace quavora
