#include "voice/keep_pitch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "voice/take_stretch.h"
#include "voice/voice_takes.h"

namespace quavora {

namespace {

// Frames over which the second pass fades into the first where they meet.
constexpr int64_t kSeam = 512;
// Stretch ratios outside this range belong to clips that are not a real
// placement of a take (a clip tempo of thousands); they stay silent here.
constexpr double kMaxRatio = 16.0;

}  // namespace

// ---- prepared audio (read by the render thread) ----

bool PreparedClip::ready(int64_t k0, int64_t k1) const {
    if (length <= 0 || whole.load(std::memory_order_acquire)) return true;
    k0 = std::clamp<int64_t>(k0, 0, length - 1);
    k1 = std::clamp<int64_t>(k1, 0, length - 1);
    if (k0 >= passStart && k1 < firstEnd.load(std::memory_order_acquire)) return true;
    return k1 < secondEnd.load(std::memory_order_acquire);
}

float PreparedClip::at(int64_t k) const {
    const auto seamLength = static_cast<int64_t>(seam.size());
    const int64_t j = k - passStart;
    if (j >= 0 && j < seamLength && whole.load(std::memory_order_acquire)) {
        const float w = static_cast<float>(j + 1) / static_cast<float>(seamLength + 1);
        const auto i = static_cast<size_t>(j);
        return seam[i] + (audio[static_cast<size_t>(k)] - seam[i]) * w;
    }
    return audio[static_cast<size_t>(k)];
}

// ---- the worker's jobs ----

struct KeepPitch::Job {
    int slot = 0;
    PreparedTake* take = nullptr;
    size_t clip = 0;
    int pass = 1;
    std::shared_ptr<const std::vector<float>> samples;  // keeps the input alive
    std::unique_ptr<TakeStretch> stretch;
    int64_t inputStart = 0;  // the take frame the pass starts at
    int64_t written = 0;     // output frames of this pass so far
    double pitch = 1.0;      // the take's rate over the engine's

    PreparedClip& target() const { return take->clips[clip]; }
    // Song time of the next frame this job writes.
    double songNext(int rate) const {
        const PreparedClip& c = target();
        const int64_t x = (pass == 1 ? c.passStart : 0) + written;
        return c.songFrom + (static_cast<double>(x) - c.offset) * take->tempo / rate;
    }
    // Song time at which the clip's prepared audio ends.
    double songEnd(int rate) const {
        const PreparedClip& c = target();
        return c.songFrom + (static_cast<double>(c.length) - c.offset) * take->tempo / rate;
    }
};

KeepPitch::KeepPitch(int rate) : rate_(std::max(rate, 1)) {
    for (auto& p : published_) p.store(nullptr, std::memory_order_relaxed);
    for (auto& slot : inUse_)
        for (auto& p : slot) p.store(nullptr, std::memory_order_relaxed);
}

KeepPitch::~KeepPitch() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    reclaim(true);
}

// ---- application threads ----

void KeepPitch::setOn(bool on) {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        if (on && !worker_.joinable()) worker_ = std::thread(&KeepPitch::run, this);
        on_.store(on, std::memory_order_release);
    }
    wake_.notify_all();
}

void KeepPitch::takeChanged(int slot, uint64_t generation, std::shared_ptr<const std::vector<float>> samples,
                            int sampleRate, std::vector<VoiceClip>& clips) {
    {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        Source& s = sources_[static_cast<size_t>(slot)];
        s.generation = generation;
        s.samples.swap(samples);  // the old take stays alive in its owner's hands
        s.sampleRate = sampleRate;
        s.clips.swap(clips);
    }
    wake_.notify_all();
}

// ---- render thread ----

void KeepPitch::follow(double songSeconds, double tempo) {
    songNow_.store(songSeconds, std::memory_order_relaxed);
    tempo_.store(tempo, std::memory_order_relaxed);
}

// ---- worker ----

std::unique_ptr<PreparedTake> KeepPitch::plan(int slot, const Source& src, double tempo, double songNow,
                                              std::vector<std::unique_ptr<Job>>& jobs) {
    auto take = std::make_unique<PreparedTake>();
    take->generation = src.generation;
    take->tempo = tempo;
    take->clips = std::vector<PreparedClip>(src.clips.size());
    const auto count = static_cast<int64_t>(src.samples->size());
    const double takeRate = src.sampleRate;
    for (size_t i = 0; i < src.clips.size(); ++i) {
        const VoiceClip& c = src.clips[i];
        PreparedClip& p = take->clips[i];
        p.whole.store(true, std::memory_order_relaxed);  // until there is something to stretch
        if (!(c.tempo > 0.0) || !(takeRate > 0.0)) continue;
        // The part of the clip where the take has audio (the rest is silent).
        const double t0 = std::max(c.takeStart, 0.0);
        const double t1 = std::min(c.takeStart + (c.songEnd - c.songStart) / c.tempo, count / takeRate);
        const double ratio = c.tempo * rate_ / (tempo * takeRate);
        if (!(t1 > t0) || !std::isfinite(t0) || !std::isfinite(t1) || !(ratio <= kMaxRatio) ||
            !(ratio >= 1.0 / kMaxRatio))
            continue;
        const auto a0 = static_cast<int64_t>(std::floor(t0 * takeRate));
        const int64_t aEnd = std::min<int64_t>(count, static_cast<int64_t>(std::ceil(t1 * takeRate)) + 1);
        if (aEnd <= a0) continue;
        p.songFrom = c.songStart + (t0 - c.takeStart) * c.tempo;
        p.offset = (t0 * takeRate - static_cast<double>(a0)) * ratio;
        p.inputFrom = a0;
        p.inputTo = aEnd;
        p.ratio = ratio;
        p.length = static_cast<int64_t>(std::ceil(static_cast<double>(aEnd - a0) * ratio)) + 1;
        p.audio.assign(static_cast<size_t>(p.length), 0.0f);
        // The first pass starts where the song stands when that is inside the clip.
        const double xNow = (songNow - p.songFrom) * rate_ / tempo + p.offset;
        int64_t start = a0;
        if (xNow > 0.0 && xNow < static_cast<double>(p.length))
            start = std::min(aEnd - 1, a0 + static_cast<int64_t>(std::floor(xNow / ratio)));
        p.passStart = std::clamp<int64_t>(std::llround(static_cast<double>(start - a0) * ratio), 0, p.length);
        if (p.passStart > 0) p.seam.assign(static_cast<size_t>(std::min(kSeam, p.length - p.passStart)), 0.0f);
        p.firstEnd.store(p.passStart, std::memory_order_relaxed);
        p.whole.store(false, std::memory_order_relaxed);

        auto job = std::make_unique<Job>();
        job->slot = slot;
        job->take = take.get();
        job->clip = i;
        job->pass = 1;
        job->samples = src.samples;
        job->inputStart = start;
        job->pitch = takeRate / rate_;
        job->stretch = std::make_unique<TakeStretch>(rate_, src.samples->data() + start,
                                                     static_cast<size_t>(aEnd - start), ratio, job->pitch);
        jobs.push_back(std::move(job));
    }
    return take;
}

bool KeepPitch::step(Job& job, std::vector<float>& out, std::vector<std::unique_ptr<Job>>& jobs) {
    PreparedClip& p = job.target();
    const bool more = job.stretch->step(out);
    const auto n = static_cast<int64_t>(out.size());
    if (job.pass == 1) {
        const int64_t from = p.passStart + job.written;
        const int64_t fit = std::clamp<int64_t>(p.length - from, 0, n);
        std::copy_n(out.data(), fit, p.audio.data() + from);
        job.written += n;
        p.firstEnd.store(std::min(p.length, p.passStart + job.written), std::memory_order_release);
        if (more) return true;
        p.firstEnd.store(p.length, std::memory_order_release);
        if (p.passStart == 0) {
            p.whole.store(true, std::memory_order_release);
            return false;
        }
        // The second pass: from the clip's start to a little past the first
        // pass's start, for the seam.
        auto next = std::make_unique<Job>();
        next->slot = job.slot;
        next->take = job.take;
        next->clip = job.clip;
        next->pass = 2;
        next->samples = job.samples;
        next->pitch = job.pitch;
        next->inputStart = p.inputFrom;
        const int64_t end = std::min<int64_t>(
            p.inputTo, job.inputStart + static_cast<int64_t>(std::ceil(static_cast<double>(p.seam.size()) / p.ratio)) + 2);
        next->stretch = std::make_unique<TakeStretch>(rate_, job.samples->data() + p.inputFrom,
                                                      static_cast<size_t>(end - p.inputFrom), p.ratio, job.pitch);
        jobs.push_back(std::move(next));
        return false;
    }
    const auto seamLength = static_cast<int64_t>(p.seam.size());
    for (int64_t j = 0; j < n; ++j) {
        const int64_t k = job.written + j;
        if (k < p.passStart) p.audio[static_cast<size_t>(k)] = out[static_cast<size_t>(j)];
        else if (k - p.passStart < seamLength) p.seam[static_cast<size_t>(k - p.passStart)] = out[static_cast<size_t>(j)];
    }
    job.written += n;
    p.secondEnd.store(std::min(p.passStart, job.written), std::memory_order_release);
    if (more) return true;
    p.secondEnd.store(p.passStart, std::memory_order_release);
    p.whole.store(true, std::memory_order_release);
    return false;
}

void KeepPitch::retire(std::unique_ptr<PreparedTake> take) {
    if (take) retired_.push_back(Retired{std::move(take), mixCalls_.load(std::memory_order_seq_cst)});
}

void KeepPitch::reclaim(bool all) {
    const uint64_t calls = mixCalls_.load(std::memory_order_seq_cst);
    for (size_t i = 0; i < retired_.size();) {
        Retired& r = retired_[i];
        bool free = all;
        // A mix call that was running when the take was withdrawn may have
        // picked it up; once that call is over, only what the render thread
        // says it reads can still reach it.
        if (!free && ((r.mixCalls & 1U) == 0 || calls > r.mixCalls)) {
            free = true;
            for (const auto& slot : inUse_)
                for (const auto& p : slot)
                    if (p.load(std::memory_order_seq_cst) == r.take.get()) free = false;
        }
        if (free) {
            retired_[i] = std::move(retired_.back());
            retired_.pop_back();
        } else {
            ++i;
        }
    }
}

void KeepPitch::run() {
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<float> out;
    std::array<std::pair<uint64_t, double>, kSlots> failed{};
    for (auto& f : failed) f = {std::numeric_limits<uint64_t>::max(), 0.0};
    while (!stop_.load(std::memory_order_acquire)) {
        const bool on = on_.load(std::memory_order_acquire);
        const double tempo = tempo_.load(std::memory_order_relaxed);
        const double songNow = songNow_.load(std::memory_order_relaxed);
        if (on && tempo > 0.0) {
            for (int slot = 0; slot < kSlots; ++slot) {
                std::unique_ptr<PreparedTake>& mine = owned_[static_cast<size_t>(slot)];
                Source src;
                bool replace = false;
                {
                    std::lock_guard<std::mutex> lock(sourceMutex_);
                    const Source& s = sources_[static_cast<size_t>(slot)];
                    const bool has = s.samples && !s.samples->empty();
                    const bool current = mine && mine->generation == s.generation && mine->tempo == tempo;
                    const bool gaveUp = failed[static_cast<size_t>(slot)] == std::make_pair(s.generation, tempo);
                    if (has && !current && !gaveUp) {
                        src.generation = s.generation;
                        src.samples = s.samples;
                        src.sampleRate = s.sampleRate;
                        src.clips = s.clips;
                    }
                    replace = (has && !current && !gaveUp) || (!has && mine);
                }
                if (!replace) continue;
                // Whatever was being made for this slot is out of date.
                std::erase_if(jobs, [slot](const std::unique_ptr<Job>& j) { return j->slot == slot; });
                std::unique_ptr<PreparedTake> next;
                if (src.samples) {
                    try {
                        next = plan(slot, src, tempo, songNow, jobs);
                    } catch (const std::bad_alloc&) {
                        // Too long to stretch in memory: this take plays resampled.
                        std::erase_if(jobs, [slot](const std::unique_ptr<Job>& j) { return j->slot == slot; });
                        failed[static_cast<size_t>(slot)] = {src.generation, tempo};
                    }
                }
                published_[static_cast<size_t>(slot)].store(next.get(), std::memory_order_seq_cst);
                retire(std::move(mine));
                mine = std::move(next);
            }
            jobsLeft_.store(jobs.size(), std::memory_order_release);
            plannedTempo_.store(tempo, std::memory_order_release);
        }
        if (on && !jobs.empty()) {
            // The most urgent job: the one whose next audio the song reaches
            // first; audio behind the song (second passes) comes after all
            // that lies ahead.
            size_t best = 0;
            double bestWait = std::numeric_limits<double>::infinity();
            for (size_t i = 0; i < jobs.size(); ++i) {
                const Job& j = *jobs[i];
                const double s = j.songNext(rate_);
                // A first pass that the song has overtaken must catch up: it
                // is as urgent as can be while its clip still plays on.
                double wait = s - songNow;
                if (s < songNow) wait = j.pass == 1 && j.songEnd(rate_) > songNow ? 0.0 : 1e9 + (songNow - s);
                if (wait < bestWait) {
                    bestWait = wait;
                    best = i;
                }
            }
            if (!step(*jobs[best], out, jobs)) jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(best));
            jobsLeft_.store(jobs.size(), std::memory_order_release);
        } else {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(10),
                           [this] { return stop_.load(std::memory_order_acquire); });
        }
        reclaim(false);
    }
    jobs.clear();
}

}  // namespace quavora
