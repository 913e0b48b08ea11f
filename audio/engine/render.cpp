// The render pipeline: chunks of at most 2048 frames, each applying pending
// commands and parameter changes, mixing the tracks (through the stretcher away
// from normal tempo and pitch), the takes and the instruments, and writing one
// song-clock entry. Nothing here allocates, blocks or touches a file.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/engine.h"

namespace quavora {

namespace {

constexpr float kSampleScale = 1.0f / 32768.0f;

void addMono(float* out, const float* bus, int frames) {
    for (int i = 0; i < frames; ++i) {
        out[2 * i] += bus[i];
        out[2 * i + 1] += bus[i];
    }
}

}  // namespace

void Engine::setTrackGain(int slot, float gain) {
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(kTrackSlots)) return;
    tracks[static_cast<size_t>(slot)].gain.store(gain, std::memory_order_release);
}

void Engine::render(float* out, int frames) {
    std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    const int64_t started = nowNanos();
    // An application thread holding the lock for long must not stall the
    // device: after 0.5 ms this buffer plays silence and the song stands still.
    while (!renderMutex.try_lock()) {
        if (nowNanos() - started > 499999) {
            silentCallbacks.fetch_add(1, std::memory_order_relaxed);
            writeClock(outputFrames, songFrame / sampleRate, 0.0, false);
            outputFrames += frames;
            publishedOutputFrames.store(outputFrames, std::memory_order_release);
            return;
        }
        sched_yield();
    }
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, kMaxChunk);
        renderChunk(out + 2 * static_cast<size_t>(done), n);
        done += n;
    }
    feedSpectrum(out, frames);
    publishedOutputFrames.store(outputFrames, std::memory_order_release);
    const int64_t elapsedUs = (nowNanos() - started) / 1000;
    const auto budgetUs = static_cast<int64_t>(frames * 700000.0 / sampleRate);
    if (elapsedUs > budgetUs) slowCallbacks.fetch_add(1, std::memory_order_relaxed);
    if (elapsedUs > slowestCallbackUs.load(std::memory_order_relaxed)) {
        slowestCallbackUs.store(elapsedUs, std::memory_order_relaxed);
    }
    renderMutex.unlock();
}

void Engine::renderChunk(float* out, int n) {
    // 1. transport command
    applyCommand();

    // 2. tempo and transposition
    const double tempo = tempoRequest.load(std::memory_order_acquire);
    const double semitones = semitonesRequest.load(std::memory_order_acquire);
    if (tempo != appliedTempo || semitones != appliedSemitones) {
        // A tempo that is not a positive number, or a transposition that is not
        // finite, would stop the song clock or break the stretcher: it keeps the
        // value in force instead.
        const bool tempoOk = std::isfinite(tempo) && tempo > 0.0;
        const bool semitonesOk = std::isfinite(semitones);
        const double newTempo = tempoOk ? tempo : appliedTempo;
        const double newSemitones = semitonesOk ? semitones : appliedSemitones;
        if (newTempo != appliedTempo || newSemitones != appliedSemitones) {
            const bool wasStretching = stretching;
            appliedTempo = newTempo;
            appliedSemitones = newSemitones;
            stretching = appliedTempo != 1.0 || appliedSemitones != 0.0;
            const float factor = static_cast<float>(
                std::pow(2.0, static_cast<double>(static_cast<float>(appliedSemitones) * (1.0f / 12.0f))));
            const float limit =
                sampleRate < 1 ? 1.0f : static_cast<float>(8000.0 / sampleRate / std::sqrt(static_cast<double>(factor)));
            stretcher->setTransposition(factor, limit);
            stretcher->setTempo(appliedTempo);
            if (stretching && !wasStretching) {
                startStretch(songFrame);
            } else if (!stretching) {
                sourceFrame = std::llround(songFrame);
            }
            cursorsDirty = true;
        }
    }

    // 3. piano preview (not transposed)
    const int preview = previewKey.exchange(-1, std::memory_order_acq_rel);
    if (preview >= 0) startPiano(preview, previewSeconds.load(std::memory_order_acquire), 0);

    // 4. key presses and releases; both within one chunk give a short note
    for (int note = 0; note < 128; ++note) {
        const uint8_t ev = keyEvents[static_cast<size_t>(note)].exchange(0, std::memory_order_acq_rel);
        if (ev & 1) holdKey(note);
        if (ev & 2) letKey(note);
    }

    // 5. chunk start
    const double s = songFrame / sampleRate;
    const double r = appliedTempo / sampleRate;
    const bool p = playing.load(std::memory_order_acquire);
    const double duration = durationSeconds.load(std::memory_order_acquire);

    // 6. frames to play and the end of the song
    int b = n;
    bool ends = false;
    if (p && duration > 0.0) {
        const double left = std::max((duration - s) / r, 0.0);
        if (left < n) b = static_cast<int>(std::max(std::ceil(left - 1e-7), 0.0));
        ends = r * b + s >= duration - 1e-9;
    }

    // 7.
    std::fill_n(voiceBus.data(), n, 0.0f);

    // 8. tracks, takes and chart events
    bool underran = false;
    if (p && b >= 1) {
        if (cursorsDirty) resetCursors(s);
        if (stretching) {
            const double x = appliedTempo * b + sourceCarry;
            const int m = static_cast<int>(x);
            const int k = std::min(m, kMaxSourceFrames);
            sourceCarry = x - k;
            Stretcher& st = *stretcher;
            if (m >= 1) {
                mixSource(sourceScratch.data(), k, sourceFrame);
                const float* src = sourceScratch.data();
                for (int i = 0; i < k; ++i) {
                    st.inputLeft[static_cast<size_t>(i)] = src[2 * i];
                    st.inputRight[static_cast<size_t>(i)] = src[2 * i + 1];
                }
            }
            const long long underrunBefore = st.underrunFrames();
            st.process(std::max(k, 0), b);
            underran = st.underrunFrames() != underrunBefore;
            sourceFrame += std::max(k, 0);
            for (int i = 0; i < b; ++i) {
                out[2 * i] = st.outputLeft[static_cast<size_t>(i)];
                out[2 * i + 1] = st.outputRight[static_cast<size_t>(i)];
            }
        } else {
            mixSource(out, b, sourceFrame);
            sourceFrame += b;
        }
        mixVoices(voiceBus.data(), b, s, r);
        const double e = std::min(duration > 0.0 ? duration : 1e100, s + r * b);
        triggerEvents(s, e, r);
        songFrame += appliedTempo * b;
        // A jump between extreme settings (tempo 0.5 at -12 to tempo 2 at +12)
        // can leave the library short of output for good: restart it at the
        // song position instead of playing gaps.
        if (underran) startStretch(songFrame);
    }

    // 9. the song ended in this chunk
    if (p && ends) {
        songFrame = duration * sampleRate;
        playing.store(false, std::memory_order_release);
        ended.store(true, std::memory_order_release);
    }

    // 10.-13. takes with their reverb, then the instruments
    addMono(out, voiceBus.data(), n);
    reverbProcess(voiceBus.data(), out, n);
    std::fill_n(instrumentBus.data(), n, 0.0f);
    renderInstruments(n);
    addMono(out, instrumentBus.data(), n);

    // 14. clock entry for the chunk
    const int64_t chunkStart = outputFrames;
    writeClock(chunkStart, s, p ? r : 0.0, p);

    // 15. silence after the end, voices stopped, end entry
    if (p && ends) {
        std::fill(out + 2 * static_cast<size_t>(b), out + 2 * static_cast<size_t>(n), 0.0f);
        stopInstruments();
        reverbClear();
        writeClock(chunkStart + b, duration, 0.0, false);
    }

    // 16.
    outputFrames += n;
}

void Engine::mixSource(float* out, int frames, int64_t from) {
    std::fill_n(out, 2 * static_cast<size_t>(frames), 0.0f);
    const int64_t lead = std::max<int64_t>(-from, 0);
    for (const Track& t : tracks) {
        if (t.samples == nullptr) continue;
        const float gain = t.gain.load(std::memory_order_acquire);
        if (!(gain > 0.0f)) continue;
        const float g = gain * kSampleScale;
        const int64_t last = std::min<int64_t>(t.frames - from, frames);
        if (last <= lead) continue;
        const int16_t* src = t.samples;
        if (t.channels == 2) {
            const int16_t* in = src + 2 * (from + lead);
            for (int64_t i = lead; i < last; ++i, in += 2) {
                out[2 * i] += g * in[0];
                out[2 * i + 1] += g * in[1];
            }
        } else {
            const int16_t* in = src + (from + lead);
            for (int64_t i = lead; i < last; ++i, ++in) {
                const float v = g * in[0];
                out[2 * i] += v;
                out[2 * i + 1] += v;
            }
        }
    }
}

void Engine::startStretch(double atFrame) {
    Stretcher& st = *stretcher;
    const int64_t from = std::llround(atFrame);
    // The restart reads from a little before the aligned frame (silence before
    // the start of the tracks) and may use fewer frames than it was given.
    const int64_t pad = st.seekPadding();
    const int latency = static_cast<int>(static_cast<float>(st.outputLatency()) * static_cast<float>(appliedTempo) +
                                         static_cast<float>(st.inputLatency()));
    const int k = std::clamp(latency, 0, kMaxSourceFrames);
    if (k >= 1) {
        mixSource(sourceScratch.data(), k, from - pad);
        const float* src = sourceScratch.data();
        for (int i = 0; i < k; ++i) {
            st.inputLeft[static_cast<size_t>(i)] = src[2 * i];
            st.inputRight[static_cast<size_t>(i)] = src[2 * i + 1];
        }
    }
    const int used = st.outputSeek(k);
    sourceFrame = from - pad + used;
    sourceCarry = 0.0;
}

void Engine::resetCursors(double songSeconds) {
    resetVoices();
    const double at = songSeconds - 1e-6;
    noteCursor = std::lower_bound(noteTimes.begin(), noteTimes.end(), at) - noteTimes.begin();
    tickCursor = std::lower_bound(tickTimes.begin(), tickTimes.end(), at) - tickTimes.begin();
    cursorsDirty = false;
}

}  // namespace quavora
