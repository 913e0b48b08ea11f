// Takes that keep the pitch they were sung at, whatever the playback tempo.
// A worker thread stretches every take ahead of time for the tempo the render
// thread plays at (and again when the take or the tempo changes), clip by
// clip, starting where the song stands so that the audio about to be heard is
// ready first. The render thread then reads prepared audio placed on the song
// timeline exactly as the clip places the take; until the part it needs is
// ready it plays the resampled take, crossfading between the two.
//
// Hand-offs: the worker publishes a prepared take by one atomic pointer and
// its progress by atomic frame counts; the render thread says which prepared
// takes it still reads, and counts its mix calls, so that the worker frees an
// old one only once the render thread can no longer reach it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quavora {

struct VoiceClip;

// One clip's take audio, stretched so that one frame passes per output frame
// at the prepared tempo. Prepared position x plays at song time
// songFrom + (x - offset) * tempo / rate.
struct PreparedClip {
    double songFrom = 0.0;
    double offset = 0.0;
    int64_t length = 0;         // frames of `audio`; 0 for a clip with nothing to play
    std::vector<float> audio;
    // Worker's plan: take frames [inputFrom, inputTo) stretched by `ratio`.
    int64_t inputFrom = 0, inputTo = 0;
    double ratio = 1.0;
    // The first pass fills [passStart, length), the second [0, passStart) and
    // the seam: its own output over [passStart, passStart + seam.size()),
    // faded into the first pass's so that the two passes join without a click.
    int64_t passStart = 0;
    std::vector<float> seam;
    std::atomic<int64_t> firstEnd{0};   // [passStart, firstEnd) is ready
    std::atomic<int64_t> secondEnd{0};  // [0, secondEnd) is ready
    std::atomic<bool> whole{false};     // everything, the seam included, is ready

    // Whether positions k0..k1 (inclusive, limited to the audio) can be read.
    bool ready(int64_t k0, int64_t k1) const;
    // The sample at position k (0 <= k < length), once ready.
    float at(int64_t k) const;
};

// A take's clips prepared for one tempo, in the order of the take's clips.
struct PreparedTake {
    uint64_t generation = 0;  // the take it was made from
    double tempo = 0.0;
    std::vector<PreparedClip> clips;
};

class KeepPitch {
public:
    static constexpr int kSlots = 32;

    explicit KeepPitch(int rate);
    ~KeepPitch();  // stops the worker, then frees what it made
    KeepPitch(const KeepPitch&) = delete;
    KeepPitch& operator=(const KeepPitch&) = delete;

    // ---- application threads ----
    // Turns keeping the pitch on or off; the worker starts the first time.
    void setOn(bool on);
    bool on() const { return on_.load(std::memory_order_acquire); }
    // The worker has stretched every take for the tempo last applied (for tests and benchmarks).
    bool idle() const {
        const double t = tempo_.load(std::memory_order_relaxed);
        return t > 0.0 && plannedTempo_.load(std::memory_order_acquire) == t &&
               jobsLeft_.load(std::memory_order_acquire) == 0;
    }
    // With the render lock held: slot `slot` has a new take (generation
    // `generation`). `clips` is taken, and holds the old list afterwards.
    void takeChanged(int slot, uint64_t generation, std::shared_ptr<const std::vector<float>> samples,
                     int sampleRate, std::vector<VoiceClip>& clips);

    // ---- render thread ----
    // Where the song stands and the tempo applied, each chunk (paused or not).
    void follow(double songSeconds, double tempo);
    // Brackets a mix call, in which prepared takes are read.
    void enterMix() { mixCalls_.fetch_add(1, std::memory_order_seq_cst); }
    void leaveMix() { mixCalls_.fetch_add(1, std::memory_order_seq_cst); }
    const PreparedTake* prepared(int slot) const {
        return published_[static_cast<size_t>(slot)].load(std::memory_order_acquire);
    }
    // The prepared takes the render thread may still read for a slot.
    void reading(int slot, const PreparedTake* a, const PreparedTake* b) {
        inUse_[static_cast<size_t>(slot)][0].store(a, std::memory_order_seq_cst);
        inUse_[static_cast<size_t>(slot)][1].store(b, std::memory_order_seq_cst);
    }

private:
    struct Source {
        uint64_t generation = 0;
        std::shared_ptr<const std::vector<float>> samples;
        int sampleRate = 48000;
        std::vector<VoiceClip> clips;
    };
    struct Job;
    struct Retired {
        std::unique_ptr<PreparedTake> take;
        uint64_t mixCalls;
    };

    void run();
    // Plans a prepared take for a slot's source at `tempo`, with the jobs that fill it.
    std::unique_ptr<PreparedTake> plan(int slot, const Source& src, double tempo, double songNow,
                                       std::vector<std::unique_ptr<Job>>& jobs);
    // Runs one step of a job; false when the job is finished.
    bool step(Job& job, std::vector<float>& out, std::vector<std::unique_ptr<Job>>& jobs);
    void retire(std::unique_ptr<PreparedTake> take);
    void reclaim(bool all);

    const int rate_;
    std::atomic<bool> on_{false};
    std::atomic<bool> stop_{false};
    std::atomic<double> songNow_{0.0};
    std::atomic<double> tempo_{0.0};  // 0 until the render thread says
    std::atomic<uint64_t> mixCalls_{0};
    std::atomic<double> plannedTempo_{0.0};
    std::atomic<size_t> jobsLeft_{1};
    std::array<std::atomic<const PreparedTake*>, kSlots> published_{};
    std::array<std::array<std::atomic<const PreparedTake*>, 2>, kSlots> inUse_{};

    std::mutex sourceMutex_;  // the worker and takeChanged; never the render thread
    std::array<Source, kSlots> sources_;

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread worker_;  // started by the first setOn(true)

    // worker only
    std::array<std::unique_ptr<PreparedTake>, kSlots> owned_;
    std::vector<Retired> retired_;
};

}  // namespace quavora
