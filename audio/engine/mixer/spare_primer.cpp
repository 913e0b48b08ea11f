// The spare stretcher's hand-off: a four-state atomic (held by the render
// thread, queued, priming on the worker, primed) and a wake-up count that the
// worker waits on. Nothing on the render thread's side blocks or allocates.
#include "engine/mixer/spare_primer.h"

namespace quavora {

bool SparePrimer::held() const {
    const int s = state_.load(std::memory_order_acquire);
    return s == kHeld || s == kPrimed;
}

bool SparePrimer::primed() const { return state_.load(std::memory_order_acquire) == kPrimed; }

bool SparePrimer::reclaim() {
    int s = kQueued;
    if (state_.compare_exchange_strong(s, kHeld, std::memory_order_acq_rel)) {
        jobsDropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (s == kPriming) {
        stop_.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

void SparePrimer::post(Stretcher& spare, int k) {
    spare_ = &spare;
    k_ = k;
    used_ = 0;
    stop_.store(false, std::memory_order_relaxed);
    state_.store(kQueued, std::memory_order_release);
    wake();
}

void SparePrimer::primeHere(Stretcher& spare, int k) {
    used_ = spare.outputSeek(k);
    primedHere_.fetch_add(1, std::memory_order_relaxed);
    state_.store(kPrimed, std::memory_order_release);
}

void SparePrimer::wake() {
    wakeups_.fetch_add(1, std::memory_order_release);
    wakeups_.notify_one();
}

void SparePrimer::run(const std::atomic<bool>& running) {
    uint32_t seen = wakeups_.load(std::memory_order_acquire);
    while (running.load(std::memory_order_acquire)) {
        int s = kQueued;
        if (state_.compare_exchange_strong(s, kPriming, std::memory_order_acq_rel)) {
            const int used = spare_->outputSeek(k_, &stop_);
            if (used >= 0) {
                used_ = used;
                jobsDone_.fetch_add(1, std::memory_order_relaxed);
                state_.store(kPrimed, std::memory_order_release);
            } else {
                jobsDropped_.fetch_add(1, std::memory_order_relaxed);
                state_.store(kHeld, std::memory_order_release);
            }
            continue;  // a new job may have been posted meanwhile
        }
        wakeups_.wait(seen, std::memory_order_acquire);
        seen = wakeups_.load(std::memory_order_acquire);
    }
}

}  // namespace quavora
