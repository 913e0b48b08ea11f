#include "voice/voice_takes.h"

#include <algorithm>
#include <cmath>

#include "engine/limits.h"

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

}  // namespace

VoiceTakes::VoiceTakes(int sampleRate)
    : sampleRate_(sampleRate), reverb_(sampleRate), bus_(kMaxChunk, 0.0f), scratch_(kMaxChunk, 0.0f) {
    for (Voice& v : voices_) v.effect = Presence(sampleRate);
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
    take.samples = std::move(samples);
    // A sample that is not a number would stay in the effect's filters and the
    // shared reverb for good.
    for (float& x : take.samples) {
        if (!std::isfinite(x)) x = 0.0f;
    }
    take.sampleRate = sampleRate;
    take.clips = std::move(clips);
    // Half a second of echo for a take; one sample (the echo off) for an empty slot.
    const double half = std::trunc(sampleRate_ * 0.5);
    take.delayLine.assign(take.samples.empty() || !(half >= 1.0) ? 1 : static_cast<size_t>(half), 0.0f);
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
}

// ---- render thread ----

void VoiceTakes::clearBus(int frames) { std::fill_n(bus_.data(), frames, 0.0f); }

void VoiceTakes::resetEffects() {
    for (Voice& v : voices_) v.effect.reset();
}

void VoiceTakes::mix(int frames, SongTime start, double songPerFrame, double tempo) {
    if (!(songPerFrame > 0.0)) return;
    // The echo follows the playback tempo in real time.
    const double beat = echoBeat_.load(std::memory_order_relaxed) / (tempo > 0.0 ? tempo : 1.0);
    const double echo = beat > 0.01 ? beat : 0.0;
    float* bus = bus_.data();
    float* scratch = scratch_.data();
    for (Voice& v : voices_) {
        const float gain = v.gain.load(std::memory_order_relaxed);
        // A take without a positive sample rate has no playable position.
        if (gain > 0.0f && !v.samples.empty() && v.sampleRate > 0) {
            const float amount = v.presence.load(std::memory_order_relaxed);
            const bool effects = amount > 0.0f || v.effect.wet() > 0.0;
            v.effect.request(v.style.load(std::memory_order_relaxed), echo);
            if (effects) {
                std::fill_n(scratch, frames, 0.0f);
                for (const VoiceClip& clip : v.clips) addClip(v, clip, scratch, 1.0f, frames, start, songPerFrame);
                v.effect.processInto(scratch, bus, frames, amount, gain);
            } else {
                for (const VoiceClip& clip : v.clips) addClip(v, clip, bus, gain, frames, start, songPerFrame);
            }
        } else if (v.effect.wet() > 0.0) {
            // Silenced or emptied while its effect sounded: a later start must not replay the old tail.
            v.effect.reset();
        }
    }
}

void VoiceTakes::addClip(const Voice& v, const VoiceClip& clip, float* target, float gain, int frames, SongTime start,
                         double songPerFrame) {
    const double s = start.value();
    const double from = std::max(s, clip.songStart);
    const double to = std::min(clip.songEnd, s + songPerFrame * frames);
    if (!(to > from)) return;
    const int first = firstFrameFrom(from, s, songPerFrame, frames);
    const int end = firstFrameFrom(to, s, songPerFrame, frames);
    const float* samples = v.samples.data();
    const size_t count = v.samples.size();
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
