#include "voice/voice_takes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/limits.h"

namespace quavora {

namespace {

// The first frame i in [0, frames] whose song time start + songPerFrame * i is
// at least `at`. The division gives it but for rounding; the two checks make
// the frame agree with the song time that the mix computes for it, so that a
// clip starts exactly at the frame where the song reaches it.
int firstFrameFrom(double at, double start, double songPerFrame, int frames) {
    const double guess = std::ceil((at - start) / songPerFrame);
    int i = guess > 0.0 ? static_cast<int>(std::min(guess, static_cast<double>(frames))) : 0;
    while (i > 0 && songPerFrame * (i - 1) + start >= at) --i;
    while (i < frames && songPerFrame * i + start < at) ++i;
    return i;
}

// The frames [first, end) of a chunk of `frames` frames from song time `start`
// that lie within `clip`; false when none do.
bool framesOfClip(const VoiceClip& clip, double start, double songPerFrame, int frames, int& first, int& end) {
    const double from = std::max(start, clip.songStart);
    const double to = std::min(clip.songEnd, start + songPerFrame * frames);
    if (!(to > from)) return false;
    first = firstFrameFrom(from, start, songPerFrame, frames);
    end = firstFrameFrom(to, start, songPerFrame, frames);
    return true;
}

}  // namespace

VoiceTakes::VoiceTakes(int sampleRate)
    : sampleRate_(sampleRate),
      reverb_(sampleRate),
      bus_(kMaxChunk, 0.0f),
      scratch_(kMaxChunk, 0.0f),
      fadeFrom_(kMaxChunk, 0.0f),
      fadeTo_(kMaxChunk, 0.0f),
      fadeFrames_(std::max(1, sampleRate / 100)),
      keep_(sampleRate) {
    for (Voice& v : voices_) {
        v.effect = Presence(sampleRate);
        v.samples = std::make_shared<const std::vector<float>>();
    }
}

// ---- application threads ----

void VoiceTakes::setGain(int index, float gain) {
    // A gain that is not a number is refused; a huge one is limited (limits.h).
    const auto g = limits::gain(gain);
    if (validSlot(index) && g) voices_[static_cast<size_t>(index)].gain.store(*g, std::memory_order_relaxed);
}

void VoiceTakes::setPresence(int index, float amount) {
    if (!validSlot(index)) return;
    voices_[static_cast<size_t>(index)].presence.store(amount > 0.0f ? std::min(amount, 1.0f) : 0.0f,
                                                       std::memory_order_relaxed);
}

void VoiceTakes::setStyle(int index, int style) {
    if (!validSlot(index)) return;
    voices_[static_cast<size_t>(index)].style.store(std::clamp(style, 0, Presence::kStyles - 1),
                                                    std::memory_order_relaxed);
}

void VoiceTakes::setEchoBeat(double seconds) {
    // An infinite beat would never fold into the echo's range.
    echoBeat_.store(seconds > 0.0 && std::isfinite(seconds) ? seconds : 0.0, std::memory_order_relaxed);
}

void VoiceTakes::setReverbSend(float send) { reverb_.setSend(send); }

float VoiceTakes::gain(int index) const {
    return validSlot(index) ? voices_[static_cast<size_t>(index)].gain.load(std::memory_order_relaxed) : 0.0f;
}

float VoiceTakes::presence(int index) const {
    return validSlot(index) ? voices_[static_cast<size_t>(index)].presence.load(std::memory_order_relaxed) : 0.0f;
}

int VoiceTakes::style(int index) const {
    return validSlot(index) ? voices_[static_cast<size_t>(index)].style.load(std::memory_order_relaxed) : 0;
}

VoiceTake VoiceTakes::prepare(std::vector<float> samples, int sampleRate, std::vector<VoiceClip> clips) const {
    VoiceTake take;
    // A sample that is not a number would stay in the effect's filters and the
    // shared reverb for good.
    for (float& x : samples) {
        if (!std::isfinite(x)) x = 0.0f;
    }
    const bool empty = samples.empty();
    take.samples = std::make_shared<const std::vector<float>>(std::move(samples));
    take.sampleRate = sampleRate;
    take.clips = std::move(clips);
    take.stretchClips = take.clips;
    // Half a second of echo for a take; one sample (the echo off) for an empty slot.
    const double half = std::trunc(sampleRate_ * 0.5);
    take.delayLine.assign(empty || !(half >= 1.0) ? 1 : static_cast<size_t>(half), 0.0f);
    return take;
}

// ---- with the render lock held ----

void VoiceTakes::swapTake(int index, VoiceTake& take) {
    Voice& v = voices_[static_cast<size_t>(index)];
    v.samples.swap(take.samples);
    v.clips.swap(take.clips);
    std::swap(v.sampleRate, take.sampleRate);
    v.effect.useDelayLine(take.delayLine);
    v.effect.apply(v.effect.requestedStyle());
    ++v.generation;
    // Prepared audio of the old take is of no use now: start from the resampled take.
    playing_[static_cast<size_t>(index)] = Playing{};
    keep_.takeChanged(index, v.generation, v.samples, v.sampleRate, take.stretchClips);
}

// ---- render thread ----

void VoiceTakes::clearBus(int frames) { std::fill_n(bus_.data(), frames, 0.0f); }

void VoiceTakes::resetEffects() {
    for (Voice& v : voices_) v.effect.reset();
    for (Playing& p : playing_) p.fresh = true;
}

void VoiceTakes::mix(int frames, SongTime start, double songPerFrame, double tempo) {
    if (!(songPerFrame > 0.0)) return;
    // The echo follows the playback tempo in real time.
    const double beat = echoBeat_.load(std::memory_order_relaxed) / (tempo > 0.0 ? tempo : 1.0);
    const double echo = beat > 0.01 ? beat : 0.0;
    float* bus = bus_.data();
    float* scratch = scratch_.data();
    const bool keep = keep_.on();
    keep_.enterMix();
    if (keep && !device_) awaitPrepared(frames, start, songPerFrame, tempo);
    for (int slot = 0; slot < kSlots; ++slot) {
        Voice& v = voices_[static_cast<size_t>(slot)];
        Playing& playing = playing_[static_cast<size_t>(slot)];
        const float gain = v.gain.load(std::memory_order_relaxed);
        // A take without a positive sample rate has no playable position.
        if (gain > 0.0f && v.samples && !v.samples->empty() && v.sampleRate > 0) {
            const float amount = v.presence.load(std::memory_order_relaxed);
            const bool effects = amount > 0.0f || v.effect.wet() > 0.0;
            v.effect.request(v.style.load(std::memory_order_relaxed), echo);
            // With the pitch kept, or on the way back from it, the source is chosen per chunk.
            const bool kept = keep || playing.current != nullptr || playing.fade > 0;
            if (effects) {
                std::fill_n(scratch, frames, 0.0f);
                if (kept) mixKept(slot, v, scratch, 1.0f, frames, start, songPerFrame, tempo);
                else for (const VoiceClip& clip : v.clips) addClip(v, clip, scratch, 1.0f, frames, start, songPerFrame);
                v.effect.processInto(scratch, bus, frames, amount, gain);
            } else if (kept) {
                mixKept(slot, v, bus, gain, frames, start, songPerFrame, tempo);
            } else {
                for (const VoiceClip& clip : v.clips) addClip(v, clip, bus, gain, frames, start, songPerFrame);
            }
        } else {
            if (v.effect.wet() > 0.0) {
                // Silenced or emptied while its effect sounded: a later start must not replay the old tail.
                v.effect.reset();
            }
            playing = Playing{};
        }
        playing.fresh = false;  // a jump matters only to the chunk right after it
        keep_.reading(slot, playing.current, playing.previous);
    }
    keep_.leaveMix();
}

// ---- the pitch kept (render thread) ----

bool VoiceTakes::covers(const Voice& v, const PreparedTake* take, int frames, SongTime start,
                        double songPerFrame, int ahead) const {
    if (take == nullptr) return true;  // the resampled take is always there
    if (take->generation != v.generation || take->clips.size() != v.clips.size()) return false;
    const double s = start.value();
    const double end = s + songPerFrame * (frames + ahead);
    for (size_t c = 0; c < v.clips.size(); ++c) {
        const VoiceClip& clip = v.clips[c];
        const PreparedClip& p = take->clips[c];
        if (p.length <= 0) continue;
        const double from = std::max(s, clip.songStart);
        const double to = std::min(clip.songEnd, end);
        if (!(to > from)) continue;
        const double scale = sampleRate_ / take->tempo;
        const double x0 = (from - p.songFrom) * scale + p.offset;
        const double x1 = (to - p.songFrom) * scale + p.offset;
        if (x1 < 0.0 || x0 >= static_cast<double>(p.length)) continue;
        if (!p.ready(static_cast<int64_t>(std::floor(x0)), static_cast<int64_t>(std::floor(x1)) + 1)) return false;
    }
    return true;
}

bool VoiceTakes::sounds(const Voice& v, int frames, SongTime start, double songPerFrame) {
    const double s = start.value();
    const double end = s + songPerFrame * frames;
    for (const VoiceClip& clip : v.clips)
        if (std::min(clip.songEnd, end) > std::max(s, clip.songStart)) return true;
    return false;
}

const PreparedTake* VoiceTakes::inTune(int slot, const Voice& v, int frames, SongTime start, double songPerFrame,
                                       double tempo) const {
    const PreparedTake* take = keep_.prepared(slot);
    if (take == nullptr || take->tempo != tempo) return nullptr;
    // Ready a fade beyond the chunk too, so that a worker falling behind
    // still leaves audio to fade out of.
    return covers(v, take, frames, start, songPerFrame, fadeFrames_) ? take : nullptr;
}

void VoiceTakes::mixKept(int slot, Voice& v, float* target, float gain, int frames, SongTime start,
                         double songPerFrame, double tempo) {
    Playing& p = playing_[static_cast<size_t>(slot)];
    const PreparedTake* want = keep_.on() ? inTune(slot, v, frames, start, songPerFrame, tempo) : nullptr;
    if (p.fresh) {
        p = Playing{want, nullptr, 0, false};
    }
    // A fade needs both sources for the whole chunk; otherwise the change is made at once.
    if (p.fade > 0 && !(covers(v, p.previous, frames, start, songPerFrame) &&
                        covers(v, p.current, frames, start, songPerFrame))) {
        p.fade = 0;
        p.previous = nullptr;
    }
    if (p.fade == 0 && want != p.current) {
        if (covers(v, p.current, frames, start, songPerFrame)) {
            p.previous = p.current;
            p.fade = fadeFrames_;
        }
        p.current = want;
    }
    if (p.current != nullptr && sounds(v, frames, start, songPerFrame))
        keptChunks_.fetch_add(1, std::memory_order_relaxed);
    if (p.fade == 0) {
        addSource(v, p.current, target, gain, frames, start, songPerFrame);
        return;
    }
    float* a = fadeFrom_.data();
    float* b = fadeTo_.data();
    std::fill_n(a, frames, 0.0f);
    std::fill_n(b, frames, 0.0f);
    addSource(v, p.previous, a, 1.0f, frames, start, songPerFrame);
    addSource(v, p.current, b, 1.0f, frames, start, songPerFrame);
    const int done = fadeFrames_ - p.fade;
    const float step = 1.0f / static_cast<float>(fadeFrames_);
    for (int i = 0; i < frames; ++i) {
        const float w = std::min(1.0f, static_cast<float>(done + i + 1) * step);
        target[i] += (a[i] + (b[i] - a[i]) * w) * gain;
    }
    p.fade = std::max(0, p.fade - frames);
    if (p.fade == 0) p.previous = nullptr;
}

void VoiceTakes::addSource(const Voice& v, const PreparedTake* take, float* target, float gain, int frames,
                           SongTime start, double songPerFrame) const {
    if (take == nullptr) {
        for (const VoiceClip& clip : v.clips) addClip(v, clip, target, gain, frames, start, songPerFrame);
        return;
    }
    for (size_t c = 0; c < v.clips.size(); ++c)
        addPrepared(v.clips[c], take->clips[c], take->tempo, target, gain, frames, start, songPerFrame);
}

void VoiceTakes::addPrepared(const VoiceClip& clip, const PreparedClip& p, double preparedTempo, float* target,
                             float gain, int frames, SongTime start, double songPerFrame) const {
    if (p.length <= 0) return;
    const double s = start.value();
    int first = 0;
    int end = 0;
    if (!framesOfClip(clip, s, songPerFrame, frames, first, end)) return;
    const double scale = sampleRate_ / preparedTempo;
    const auto length = static_cast<double>(p.length);
    for (int i = first; i < end; ++i) {
        const double x = (songPerFrame * i + s - p.songFrom) * scale + p.offset;
        if (!(x >= 0.0 && x < length)) continue;
        const auto k = static_cast<int64_t>(x);
        const auto frac = static_cast<float>(x - static_cast<double>(k));
        const float a = p.at(k);
        const float value = k + 1 < p.length ? a + (p.at(k + 1) - a) * frac : a;
        target[i] += value * gain;
    }
}

void VoiceTakes::awaitPrepared(int frames, SongTime start, double songPerFrame, double tempo) const {
    // Offline only: the worker works on what the song needs first. A take
    // that is not ready after the bound plays resampled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int slot = 0; slot < kSlots; ++slot) {
        const Voice& v = voices_[static_cast<size_t>(slot)];
        if (!(v.gain.load(std::memory_order_relaxed) > 0.0f) || !v.samples || v.samples->empty() ||
            v.sampleRate <= 0)
            continue;
        while (inTune(slot, v, frames, start, songPerFrame, tempo) == nullptr &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void VoiceTakes::addClip(const Voice& v, const VoiceClip& clip, float* target, float gain, int frames, SongTime start,
                         double songPerFrame) {
    const double s = start.value();
    int first = 0;
    int end = 0;
    if (!framesOfClip(clip, s, songPerFrame, frames, first, end)) return;
    const float* samples = v.samples->data();
    const size_t count = v.samples->size();
    const auto countD = static_cast<double>(count);
    const double rate = v.sampleRate;
    for (int i = first; i < end; ++i) {
        const double p = ((songPerFrame * i + s - clip.songStart) / clip.tempo + clip.takeStart) * rate;
        // Positions outside the take (and those of a clip that is not a number) are silent.
        if (!(p >= 0.0 && p < countD)) continue;
        const auto k = static_cast<size_t>(p);
        const auto frac = static_cast<float>(p - static_cast<double>(k));
        const float value = k + 1 < count ? samples[k] + (samples[k + 1] - samples[k]) * frac : samples[k];
        target[i] += value * gain;
    }
}

}  // namespace quavora
