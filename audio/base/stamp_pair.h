// A device stamp: a frame of a stream and the host time it belongs to. One
// device thread writes it each buffer while any thread reads it; a reader
// always gets a frame and a time written together, never the frame of one
// buffer with the time of the next (a pair one buffer apart maps every time
// through it a whole buffer off). The writer never waits; a reader retries
// only while a write of two numbers is in flight.
#pragma once

#include <atomic>
#include <cstdint>

namespace quavora {

class StampPair {
public:
    // Written by the stream's device thread, or by a caller while the stream
    // is stopped. The count moves by whole steps even if two writes ever
    // overlapped, so that readers could not be left waiting.
    void store(int64_t frame, int64_t nanos) {
        sequence_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        frame_.store(frame, std::memory_order_relaxed);
        nanos_.store(nanos, std::memory_order_relaxed);
        sequence_.fetch_add(1, std::memory_order_release);
    }

    void load(int64_t& frame, int64_t& nanos) const {
        for (;;) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            frame = frame_.load(std::memory_order_relaxed);
            nanos = nanos_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1U) == 0 && sequence_.load(std::memory_order_relaxed) == before) return;
        }
    }

private:
    std::atomic<uint32_t> sequence_{0};  // odd while a write is in flight
    std::atomic<int64_t> frame_{-1};
    std::atomic<int64_t> nanos_{0};
};

}  // namespace quavora
