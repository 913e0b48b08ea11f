// The engine's time domains as distinct types. Host time, output frames,
// capture frames, song seconds and take seconds are all plain numbers
// underneath; giving each its own type means a value of one domain cannot be
// used as another by accident, and every conversion between them is a named
// function in this file.
//
// Positions are typed; distances along one axis (a number of frames, a number
// of seconds) are plain numbers, so `position + frames` and
// `position - position` read naturally while `outputFrame - captureFrame` does
// not compile.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace quavora {

// ---- host time ----

// The monotonic clock in nanoseconds (CLOCK_MONOTONIC): every time stamp that
// crosses threads, and the one the application reads through qx_now_nanos.
struct HostClock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<HostClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using HostTime = HostClock::time_point;
using Nanos = std::chrono::nanoseconds;

constexpr HostTime hostTime(int64_t nanos) { return HostTime(Nanos(nanos)); }
constexpr int64_t nanosOf(HostTime t) { return t.time_since_epoch().count(); }

// A double as a signed 64-bit count, truncated toward zero and saturated at
// ±4e18 (NaN gives 0): no conversion can overflow, and sums of two such counts
// still fit.
constexpr int64_t kCountLimit = 4000000000000000000LL;
constexpr int64_t saturatedCount(double v) {
    if (!(v > -static_cast<double>(kCountLimit))) return v != v ? 0 : -kCountLimit;
    if (!(v < static_cast<double>(kCountLimit))) return kCountLimit;
    return static_cast<int64_t>(v);
}

// Milliseconds (a latency, a delay, an offset) as a host-time distance,
// truncated toward zero.
constexpr Nanos nanosFromMs(double ms) { return Nanos(saturatedCount(ms * 1000000.0)); }

// Host time `t` moved by `d`, saturated at the ends of the clock's range
// instead of overflowing (a caller may pass any 64-bit time).
inline HostTime shifted(HostTime t, Nanos d) {
    int64_t r = 0;
    if (__builtin_add_overflow(nanosOf(t), d.count(), &r)) r = d.count() < 0 ? INT64_MIN : INT64_MAX;
    return hostTime(r);
}

// Nanoseconds from `from` to `to`, saturated instead of overflowing.
inline int64_t nanosBetween(HostTime from, HostTime to) {
    int64_t r = 0;
    if (__builtin_sub_overflow(nanosOf(to), nanosOf(from), &r)) r = nanosOf(to) < nanosOf(from) ? INT64_MIN : INT64_MAX;
    return r;
}

// ---- positions on the engine's other axes ----

template <typename Axis, typename Rep>
class Position {
public:
    using rep = Rep;
    constexpr Position() = default;
    constexpr explicit Position(Rep value) : value_(value) {}
    constexpr Rep value() const { return value_; }

    constexpr Position operator+(Rep distance) const { return Position(value_ + distance); }
    constexpr Position operator-(Rep distance) const { return Position(value_ - distance); }
    constexpr Position& operator+=(Rep distance) {
        value_ += distance;
        return *this;
    }
    constexpr Rep operator-(Position other) const { return value_ - other.value_; }
    constexpr auto operator<=>(const Position&) const = default;

private:
    Rep value_{};
};

struct OutputAxis;
struct CaptureAxis;
struct SongAxis;
struct SongFrameAxis;
struct TakeAxis;

// Frames handed to the output device (or rendered offline) since the engine was made.
using OutputFrame = Position<OutputAxis, int64_t>;
// Frames delivered by the microphone since it was last started.
using CaptureFrame = Position<CaptureAxis, int64_t>;
// Seconds of the song at normal tempo.
using SongTime = Position<SongAxis, double>;
// The song position in frames at the engine's rate (song seconds × rate): the
// render thread's position and the frames of the backing tracks.
using SongFrame = Position<SongFrameAxis, double>;
// Seconds into a recorded take.
using TakeTime = Position<TakeAxis, double>;

// Which frame of a device counter is heard (output) or entered the microphone
// (capture) at which host time.
template <typename Frame>
struct Stamp {
    Frame frame;
    HostTime time;
};
using OutputStamp = Stamp<OutputFrame>;
using CaptureStamp = Stamp<CaptureFrame>;

// ---- conversions between the domains, at the engine's rate ----

class Timebase {
public:
    constexpr explicit Timebase(int sampleRate) : rate_(sampleRate) {}
    constexpr int rate() const { return rate_; }

    // Frame of a device counter at host time `t`, from a stamp of that counter
    // (truncated toward zero; a time before the stamp gives an earlier frame).
    // Any host time gives a frame; one beyond ±4e18 frames of the stamp is taken as that far.
    template <typename Frame>
    Frame frameAt(const Stamp<Frame>& stamp, HostTime t) const {
        return stamp.frame + saturatedCount(static_cast<double>(nanosBetween(stamp.time, t)) * 1e-9 * rate_);
    }
    // Host time of frame `f` of a device counter, from a stamp of that counter.
    template <typename Frame>
    HostTime timeOf(const Stamp<Frame>& stamp, Frame f) const {
        return shifted(stamp.time, Nanos(saturatedCount(static_cast<double>(f - stamp.frame) * 1e9 / rate_)));
    }
    // Host-time length of `frames` frames, in whole nanoseconds (integer arithmetic).
    Nanos framesDuration(int64_t frames) const { return Nanos(frames * 1000000000LL / rate_); }
    // Frames in a latency of `ms` milliseconds, truncated toward zero.
    int64_t framesInMs(double ms) const { return saturatedCount(ms * 0.001 * rate_); }

    SongTime songTime(SongFrame f) const { return SongTime(f.value() / rate_); }
    SongFrame songFrame(SongTime t) const { return SongFrame(t.value() * rate_); }
    // Take seconds of a take that holds `samples` samples.
    TakeTime takeTime(int64_t samples) const { return TakeTime(static_cast<double>(samples) / rate_); }

private:
    int rate_;
};

}  // namespace quavora
