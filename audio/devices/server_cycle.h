// The length of a sound server's processing cycle, found from the read
// positions it reports for an output stream. A server that pulls whole cycles
// from the stream (PipeWire's PulseAudio server pulls one graph quantum per
// cycle) moves the read position only in multiples of its cycle, so the
// greatest common divisor of the recent moves is the cycle, provided the moves
// are differing multiples of it (the timing requests come at varied intervals
// for this). A frame leaves the stream's queue one cycle before it is heard,
// and the cycle is the graph's (the smallest any client asked for), not what
// the stream itself asked: only the positions tell it.
//
// A new value is taken only after it stood for more than a window of moves, so
// one odd move (a start, an underrun) does not change it. One thread only;
// plain arithmetic, no allocation.
#pragma once

#include <cstdint>
#include <numeric>

namespace quavora {

class ServerCycle {
public:
    // Moves kept, and how many feeds in a row a new cycle must stand.
    static constexpr int kMoves = 12;
    static constexpr int kSteady = kMoves + 1;
    // Shorter than this many frames is no server cycle (rates that differ
    // between the stream and the server make the moves arbitrary).
    static constexpr int64_t kShortest = 16;

    void restart() {
        last_ = -1;
        count_ = 0;
        next_ = 0;
        candidate_ = 0;
        standing_ = 0;
        frames_ = 0;
    }

    // A reported read position (frames since the stream started).
    void feed(int64_t position) {
        if (last_ >= 0 && position < last_) count_ = 0;  // the stream started over
        if (last_ >= 0 && position > last_) {
            moves_[next_] = position - last_;
            next_ = (next_ + 1) % kMoves;
            if (count_ < kMoves) ++count_;
        }
        last_ = position;
        const int64_t now = windowCycle();
        if (now != candidate_) {
            candidate_ = now;
            standing_ = 0;
        }
        // The first cycle is taken as soon as the window tells one.
        if (candidate_ > 0 && (++standing_ >= kSteady || frames_ == 0)) frames_ = candidate_;
    }

    // The cycle in frames, 0 while unknown.
    int64_t frames() const { return frames_; }

private:
    // The common divisor of a full window of moves, 0 unless they have at
    // least two different lengths (moves of one length tell a multiple).
    int64_t windowCycle() const {
        if (count_ < kMoves) return 0;
        int64_t divisor = 0;
        bool differ = false;
        for (int i = 0; i < count_; ++i) {
            divisor = std::gcd(divisor, moves_[i]);
            differ |= moves_[i] != moves_[0];
        }
        return differ && divisor >= kShortest ? divisor : 0;
    }

    int64_t moves_[kMoves] = {};
    int64_t last_ = -1;
    int count_ = 0;
    int next_ = 0;
    int64_t candidate_ = 0;
    int standing_ = 0;
    int64_t frames_ = 0;
};

}  // namespace quavora
