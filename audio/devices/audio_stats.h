// What went wrong on the way to the listener, counted where it happens: output
// underruns (the server's underflow notifications, and forward jumps of the
// output stamp line that no notification explained and that stayed), render calls that ended
// after their first frame was due, and each render call's CPU time as a share
// of the time its buffer lasts.
//
// Written on the output device thread only (plain atomics, no allocation),
// read on application threads.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quavora {

// A reading of the counters, in the order the API hands them out.
struct AudioStats {
    int64_t dropouts = 0;       // output underruns since the engine was made
    int64_t lateCalls = 0;      // render calls that ended after their first frame was due
    double loadMedian = 0.0;    // render CPU time / buffer time, median over the last 5 s
    double loadMax = 0.0;       // and the largest
    double outputBufferMs = 0.0;  // the output buffer the device runs with (0 when stopped)
    double worstCallMs = 0.0;   // the longest render call (wall time) since the engine was made
};

class RenderStats {
public:
    static constexpr int64_t kLoadWindowNanos = 5000000000LL;
    // Render calls remembered for the load figures: 5 s of 10 ms calls, with room.
    static constexpr int kLoadSlots = 1024;

    // A dropout moves the stamp line forward by the silence that came in and
    // it stays there. A sound server whose timing answers wander beyond the
    // line's threshold (PipeWire's under load) restarts the line forward and
    // back again within a moment. So a forward restart counts
    // only when it is longer than that wander (kMinHoleMs) and no restart
    // back has undone it kConfirmNanos later; and none, nor an underflow
    // notice, counts while a stream settles after it started (its queue
    // fills to the length it asked for).
    // Shorter holes are counted through the servers' underflow notices.
    static constexpr double kMinHoleMs = 7.5;
    static constexpr int64_t kConfirmNanos = 2000000000LL;
    static constexpr int64_t kSettleNanos = 2000000000LL;

    // ---- the thread that starts the output stream ----
    // The output stream (re)started at `nowNanos` (host clock).
    void streamStarted(int64_t nowNanos) { settledAt_.store(nowNanos + kSettleNanos, std::memory_order_relaxed); }

    // ---- output device thread ----
    // The server said at `nowNanos` that the stream ran dry. Some servers say
    // so again for every cycle it stays dry: one dropout until render calls
    // feed it again. Not while the stream settles: a stream that plays on
    // through underruns starts playing before its queue first filled.
    void underflow(int64_t nowNanos) {
        if (nowNanos < settledAt_.load(std::memory_order_relaxed)) return;
        if (!fed_) return;
        fed_ = false;
        dropouts_.fetch_add(1, std::memory_order_relaxed);
        explained_ = true;
    }
    // The output stamp line restarted `ms` later (positive) or earlier than it
    // said, at `nowNanos`. A forward restart right after an underflow
    // notification is the dropout already counted.
    void lineJumped(double ms, int64_t nowNanos) {
        if (nowNanos < settledAt_.load(std::memory_order_relaxed)) {
            pendingSince_ = -1;
            return;
        }
        if (ms > 0.0 && explained_) {
            explained_ = false;
            return;
        }
        if (pendingSince_ < 0) {
            if (ms >= kMinHoleMs) {
                pendingSince_ = nowNanos;
                pendingMs_ = ms;
            }
            return;
        }
        pendingMs_ += ms;
        if (pendingMs_ < 0.5 * kMinHoleMs) pendingSince_ = -1;  // undone: the answers wandered
    }
    // One render call ended at `endNanos` (host clock) with this CPU load;
    // `wallMs` is how long it took.
    void call(int64_t endNanos, double load, double wallMs, bool late) {
        fed_ = true;
        if (pendingSince_ >= 0 && endNanos - pendingSince_ >= kConfirmNanos) {
            dropouts_.fetch_add(1, std::memory_order_relaxed);
            pendingSince_ = -1;
        }
        if (late) lateCalls_.fetch_add(1, std::memory_order_relaxed);
        const int64_t i = next_.load(std::memory_order_relaxed);
        Slot& s = slots_[static_cast<size_t>(i % kLoadSlots)];
        s.load.store(static_cast<float>(load), std::memory_order_relaxed);
        s.at.store(endNanos, std::memory_order_relaxed);
        next_.store(i + 1, std::memory_order_release);
        if (wallMs > worstMs_.load(std::memory_order_relaxed)) worstMs_.store(wallMs, std::memory_order_relaxed);
    }

    // ---- application threads ----
    void read(int64_t nowNanos, AudioStats& out) const {
        out.dropouts = dropouts_.load(std::memory_order_relaxed);
        out.lateCalls = lateCalls_.load(std::memory_order_relaxed);
        out.worstCallMs = worstMs_.load(std::memory_order_relaxed);
        std::vector<float> recent;
        recent.reserve(kLoadSlots);
        const int64_t end = next_.load(std::memory_order_acquire);
        for (int64_t i = std::max<int64_t>(0, end - kLoadSlots); i < end; ++i) {
            const Slot& s = slots_[static_cast<size_t>(i % kLoadSlots)];
            if (nowNanos - s.at.load(std::memory_order_relaxed) <= kLoadWindowNanos) {
                recent.push_back(s.load.load(std::memory_order_relaxed));
            }
        }
        out.loadMedian = out.loadMax = 0.0;
        if (recent.empty()) return;
        const auto mid = recent.begin() + static_cast<std::ptrdiff_t>(recent.size() / 2);
        std::nth_element(recent.begin(), mid, recent.end());
        out.loadMedian = *mid;
        out.loadMax = *std::max_element(recent.begin(), recent.end());
    }

private:
    struct Slot {
        std::atomic<float> load{0.0f};
        std::atomic<int64_t> at{INT64_MIN / 2};
    };
    std::atomic<int64_t> dropouts_{0};
    std::atomic<int64_t> lateCalls_{0};
    std::atomic<double> worstMs_{0.0};
    std::atomic<int64_t> next_{0};
    std::array<Slot, kLoadSlots> slots_{};
    std::atomic<int64_t> settledAt_{0};
    // device thread only
    bool explained_ = false;
    bool fed_ = true;
    int64_t pendingSince_ = -1;  // a forward restart waiting to be confirmed, or -1
    double pendingMs_ = 0.0;
};

}  // namespace quavora
