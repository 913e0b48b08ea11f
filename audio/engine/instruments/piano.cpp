// The engine's piano: synthesised and sampled voices, held keys, previews,
// and the instrument bus that the render pipeline mixes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/instruments/instruments.h"
#include "base/limits.h"

namespace quavora {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// The recording nearest in pitch; the earlier one wins a tie.
size_t nearestRecording(const PianoBank& bank, double pitch) {
    size_t best = 0;
    for (size_t i = 1; i < bank.notes.size(); ++i)
        if (std::fabs(bank.notes[i] - pitch) < std::fabs(bank.notes[best] - pitch)) best = i;
    return best;
}

}  // namespace

double pitchFrequency(double pitch) { return 440.0 * std::pow(2.0, pitch / 12.0 - 5.75); }

int64_t secondsToFrames(double seconds, double sampleRate) {
    const double frames = seconds * sampleRate;
    constexpr double kLimit = 4.0e18;  // far beyond any note, inside int64
    if (!(frames > -kLimit)) return frames != frames ? 0 : static_cast<int64_t>(-kLimit);
    if (!(frames < kLimit)) return static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(frames);
}

// ---- voices ----

void SampleVoice::render(float* out, int frames, float gain) {
    const int64_t length = static_cast<int64_t>(sample->size());
    const int16_t* s = sample->data();
    const float scale = gain * (1.0f / 32768.0f);
    const double fadeFrames = 0.1 * sampleRate;
    for (int f = 0; f < frames; ++f) {
        if (position < 0) {
            ++position;
            continue;
        }
        const int64_t i = static_cast<int64_t>(readPos);
        if (i + 1 >= length) {
            active = false;
            return;
        }
        float e = 1.0f;
        if (position > releaseAt) {
            // Release with a 70 ms time constant.
            e = std::exp(static_cast<float>(static_cast<double>(position - releaseAt) / (sampleRate * -0.07)));
            if (e < 1e-4f) {
                active = false;
                return;
            }
        }
        const float a = s[i];
        const float b = s[i + 1];
        const float value = a + (b - a) * static_cast<float>(readPos - static_cast<double>(i));
        // The last 100 ms of a recording fade out linearly.
        const double remaining = (static_cast<double>(length) - readPos) / step;
        if (remaining < fadeFrames) e *= static_cast<float>(remaining / fadeFrames);
        out[f] += scale * value * e;
        readPos += step;
        ++position;
    }
}

void PianoVoice::render(float* out, int frames, float gain) {
    for (int f = 0; f < frames; ++f) {
        if (position < 0) {
            ++position;
            continue;
        }
        if (position >= endAt) {
            active = false;
            return;
        }
        const double t = static_cast<double>(position) / sampleRate;
        // 10 ms attack to 0.5, a fall to 0.25 over 140 ms, then sustain.
        double g;
        if (t < 0.01)
            g = 50.0 * t;
        else if (t < 0.15)
            g = 0.5 * std::pow(2.0, 0.07142857142857142 - 7.142857142857142 * t);
        else
            g = 0.25;
        if (position > releaseAt) g *= std::exp(-25.0 * static_cast<double>(position - releaseAt) / sampleRate);
        // Triangle starting at 0 and rising, plus harmonics 2 to 4.
        const double a = phase;
        const double x = a + 0.25;
        const double w = (1.0 - 4.0 * std::fabs((x - std::floor(x)) - 0.5)) + 0.35 * std::sin(2.0 * kTwoPi * a) +
                         0.15 * std::sin(3.0 * kTwoPi * a) + 0.06 * std::sin(4.0 * kTwoPi * a);
        out[f] = static_cast<float>(static_cast<double>(out[f]) + w * gain * static_cast<double>(static_cast<float>(g)));
        phase += phaseStep;
        if (phase > 1000000.0) phase -= std::floor(phase);
        ++position;
    }
}

// ---- the instruments' settings (application threads) ----

Instruments::Instruments(int sampleRate) : sampleRate_(sampleRate), instrumentBus_(kMaxChunk, 0.0f) {}

// A volume that is not a number is refused (the one in force stays); a huge
// one is limited (limits.h). The flag is stored either way.
void Instruments::setPiano(bool enabled, float volume) {
    pianoEnabled_.store(enabled, std::memory_order_release);
    if (const auto v = limits::gain(volume)) pianoVolume_.store(*v, std::memory_order_release);
}

void Instruments::setClick(bool enabled, float volume) {
    clickEnabled_.store(enabled, std::memory_order_release);
    if (const auto v = limits::gain(volume)) clickVolume_.store(*v, std::memory_order_release);
}

// ---- starting and releasing notes (render thread) ----

void Instruments::startPiano(double pitch, double seconds, long delay) {
    // A pitch outside the piano's MIDI range (a wild chart note, or a chart
    // note transposed past either end) plays nothing: its frequency would be
    // beyond hearing or beyond what the voices compute finitely.
    if (!limits::pitch(pitch)) return;
    const double rate = sampleRate_;
    if (!pianoBank_.samples.empty()) {
        SampleVoice* v = freeVoice(sampleVoices_);
        const size_t r = nearestRecording(pianoBank_, pitch);
        v->key = -1;
        v->sample = &pianoBank_.samples[r];
        v->step = std::pow(2.0, (pitch - pianoBank_.notes[r]) / 12.0);
        v->readPos = 0.0;
        v->position = -static_cast<int64_t>(delay);
        v->releaseAt = secondsToFrames(std::fmax(seconds, 0.12), rate);
        v->sampleRate = rate;
        v->active = true;
        return;
    }
    PianoVoice* v = freeVoice(pianoVoices_);
    const double d = std::fmax(seconds, 0.15);
    v->key = -1;
    v->sampleRate = rate;
    v->active = true;
    v->phase = 0.0;
    v->phaseStep = pitchFrequency(pitch) / rate;
    v->position = -static_cast<int64_t>(delay);
    v->releaseAt = secondsToFrames(d - 0.05, rate);
    v->endAt = secondsToFrames(d + 0.3, rate);
}

void Instruments::holdKey(int key) {
    letKey(key);  // a key pressed again releases its previous note
    const double rate = sampleRate_;
    if (!pianoBank_.samples.empty()) {
        SampleVoice* v = freeVoice(sampleVoices_);
        const size_t r = nearestRecording(pianoBank_, key);
        v->sample = &pianoBank_.samples[r];
        v->step = std::pow(2.0, (key - pianoBank_.notes[r]) / 12.0);
        v->readPos = 0.0;
        v->position = 0;
        v->releaseAt = secondsToFrames(3600.0, rate);  // sounds until released, up to an hour
        v->sampleRate = rate;
        v->active = true;
        v->key = key;
        return;
    }
    PianoVoice* v = freeVoice(pianoVoices_);
    v->phase = 0.0;
    v->phaseStep = pitchFrequency(key) / rate;
    v->position = 0;
    v->releaseAt = secondsToFrames(3599.95, rate);
    v->endAt = secondsToFrames(3600.3, rate);
    v->sampleRate = rate;
    v->active = true;
    v->key = key;
}

void Instruments::letKey(int key) {
    // A tap shorter than the minimum still sounds that long before it fades.
    for (SampleVoice& v : sampleVoices_) {
        if (!v.active || v.key != key) continue;
        v.releaseAt = std::min(std::max(v.position, secondsToFrames(0.12, v.sampleRate)), v.releaseAt);
        v.key = -1;
    }
    for (PianoVoice& v : pianoVoices_) {
        if (!v.active || v.key != key) continue;
        const int64_t r = std::min(std::max(v.position, secondsToFrames(0.1, v.sampleRate)), v.releaseAt);
        v.releaseAt = r;
        v.endAt = std::min(r + secondsToFrames(0.3, v.sampleRate), v.endAt);
        v.key = -1;
    }
}

void Instruments::pianoKey(int key, bool down) {
    if (static_cast<unsigned>(key) > 127u) return;
    // The bits keep the order of the events that matters: a release counts
    // only when it came after the last press. A press clears an earlier
    // release (the press lets the key's previous note go itself), so a key
    // released and pressed again before the next chunk stays held.
    std::atomic<uint8_t>& ev = keyEvents_[static_cast<size_t>(key)];
    uint8_t old = ev.load(std::memory_order_acquire);
    uint8_t next = 0;
    do {
        next = down ? static_cast<uint8_t>((old | 1) & ~2) : static_cast<uint8_t>(old | 2);
    } while (!ev.compare_exchange_weak(old, next, std::memory_order_acq_rel));
}

void Instruments::previewPiano(int key, double seconds) {
    if (static_cast<unsigned>(key) > 127u) return;  // not a MIDI note: nothing to play
    previewSeconds_.store(seconds, std::memory_order_release);
    previewKey_.store(key, std::memory_order_release);
}

// ---- posted events (render thread) ----

void Instruments::applyPreview() {
    const int preview = previewKey_.exchange(-1, std::memory_order_acq_rel);
    if (preview >= 0) startPiano(preview, previewSeconds_.load(std::memory_order_acquire), 0);
}

void Instruments::applyKeyEvents() {
    for (int note = 0; note < 128; ++note) {
        const uint8_t ev = keyEvents_[static_cast<size_t>(note)].exchange(0, std::memory_order_acq_rel);
        if (ev & 1) holdKey(note);
        if (ev & 2) letKey(note);
    }
}

// ---- the instrument bus (render thread) ----

void Instruments::render(int frames) {
    std::fill_n(instrumentBus_.data(), frames, 0.0f);
    const float piano = pianoVolume_.load(std::memory_order_acquire);
    const float click = clickVolume_.load(std::memory_order_acquire);
    float* bus = instrumentBus_.data();
    for (PianoVoice& v : pianoVoices_)
        if (v.active) v.render(bus, frames, piano);
    for (SampleVoice& v : sampleVoices_)
        if (v.active) v.render(bus, frames, piano);
    for (ClickVoice& v : clickVoices_)
        if (v.active) v.render(bus, frames, click);
}

void Instruments::stop() {
    for (PianoVoice& v : pianoVoices_) v.active = false;
    for (SampleVoice& v : sampleVoices_) v.active = false;
    for (ClickVoice& v : clickVoices_) v.active = false;
}

void Instruments::release() {
    // Notes not started yet are dropped; sounding ones fade out, the synthesised
    // ones within 0.1 s. Held keys keep their binding, so a later key-up finds an
    // already released voice and changes nothing.
    const int64_t fade = secondsToFrames(0.1, sampleRate_);
    for (PianoVoice& v : pianoVoices_) {
        if (!v.active) continue;
        if (v.position < 0) {
            v.active = false;
            continue;
        }
        v.releaseAt = std::min(v.position, v.releaseAt);
        v.endAt = std::min(v.position + fade, v.endAt);
    }
    for (SampleVoice& v : sampleVoices_) {
        if (!v.active) continue;
        if (v.position < 0) {
            v.active = false;
            continue;
        }
        v.releaseAt = std::min(v.position, v.releaseAt);
    }
    for (ClickVoice& v : clickVoices_) v.active = false;
}

}  // namespace quavora
