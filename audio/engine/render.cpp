// The render pipeline: chunks of at most 2048 frames, each applying pending
// commands and parameter changes, mixing the tracks (through the stretcher away
// from normal tempo and pitch), the takes and the instruments, and writing one
// song-clock entry. Nothing here allocates, blocks or touches a file, and on
// the device thread nothing restarts a stretcher: the stretch worker does.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/engine.h"

namespace quavora {

namespace {

void addMono(float* out, const float* bus, int frames) {
    for (int i = 0; i < frames; ++i) {
        out[2 * i] += bus[i];
        out[2 * i + 1] += bus[i];
    }
}

}  // namespace

void Engine::render(float* out, int frames) { renderCall(out, frames, false); }

void Engine::renderCall(float* out, int frames, bool device) {
    std::memset(out, 0, sizeof(float) * 2 * static_cast<size_t>(frames));
    const int64_t started = nowNanos();
    // An application thread holding the lock for long must not stall the
    // device: after 0.5 ms this buffer plays silence and the song stands still.
    while (!renderMutex_.try_lock()) {
        if (nowNanos() - started > 499999) {
            silentCallbacks_.fetch_add(1, std::memory_order_relaxed);
            transport_.skipBuffer(frames);
            return;
        }
        sched_yield();
    }
    // Buffers the device skipped go on the clock here, under the lock. Only a
    // device call (or any call while no device stamps) takes them, so that the
    // device's stamps always count them exactly once.
    if (device || transport_.outputStamp().frame.value() < 0) transport_.applySkipped();
    mixer_.beginCall(device && stretchRunning_.load(std::memory_order_acquire), frames);
    voices_.beginCall(device);
    for (int done = 0; done < frames;) {
        // A chunk ends where a primed stretcher is planned to take over.
        const int n = std::min({frames - done, kMaxChunk, mixer_.framesBeforeTakeover(transport_.outputFrames())});
        renderChunk(out + 2 * static_cast<size_t>(done), n);
        done += n;
    }
    // The calibration's signal, when one is asked for (published frames still
    // count up to this call's first frame).
    devices_.probe().mix(out, frames, transport_.publishedOutputFrames(), transport_.outputStamp(), sampleRate_);
    guardOutput(out, frames);
    spectrum_.feed(out, frames);
    transport_.publish();
    const int64_t elapsedUs = (nowNanos() - started) / 1000;
    const auto budgetUs = static_cast<int64_t>(frames * 700000.0 / sampleRate_);
    if (elapsedUs > budgetUs) slowCallbacks_.fetch_add(1, std::memory_order_relaxed);
    if (elapsedUs > slowestCallbackUs_.load(std::memory_order_relaxed)) {
        slowestCallbackUs_.store(elapsedUs, std::memory_order_relaxed);
    }
    renderMutex_.unlock();
}

void Engine::renderChunk(float* out, int n) {
    // 1. transport command
    if (const std::optional<SongFrame> target = transport_.applyCommand()) jumped(*target);

    // 2. tempo and transposition: in force now, or from the chunk at which a
    //    stretcher primed for them takes over (the old ones play on until then)
    if (const std::optional<RateChange> change = transport_.pendingRateChange()) {
        const RetuneAt at{transport_.songFrame(), transport_.outputFrames(), transport_.tempo(), transport_.playing()};
        if (mixer_.retune(change->tempo, change->semitones, at)) {
            transport_.applyRate(*change);
            cursorsDirty_ = true;
        }
    } else {
        mixer_.keepRate();
    }
    mixer_.poll();

    // 3. piano preview (not transposed)
    instruments_.applyPreview();

    // 4. key presses and releases
    instruments_.applyKeyEvents();

    // 5.-6. chunk start, and the frames that play before the song ends
    ChunkWindow w = transport_.beginChunk(n);
    if (w.playing && mixer_.waiting()) {
        // The stretcher for the new position is being primed: the song holds
        // there in silence, and the clock says so, as in a paused chunk.
        w.playing = false;
        w.frames = n;
        w.ends = false;
    }
    const double tempo = transport_.tempo();

    // 7. (the takes' stretch worker follows the song and its tempo)
    voices_.clearBus(n);
    voices_.follow(w.start, tempo);

    // 8. tracks, takes and chart events
    if (w.playing && w.frames >= 1) {
        if (cursorsDirty_) resetCursors(w.start);
        const bool underran = mixer_.render(out, w.frames, tempo);
        voices_.mix(w.frames, w.start, w.songPerFrame, tempo);
        const double end = std::min(w.duration > 0.0 ? w.duration : 1e100, w.start.value() + w.songPerFrame * w.frames);
        instruments_.triggerEvents(w.start, SongTime(end), w.songPerFrame, tempo, transport_.semitones());
        transport_.advance(w.frames);
        // A jump between extreme settings (tempo 0.5 at -12 to tempo 2 at +12)
        // can leave the library short of output for good: restart it at the
        // song position instead of playing gaps.
        if (underran) mixer_.jumpTo(transport_.songFrame(), tempo, transport_.semitones());
    }

    // 9. the song ended in this chunk
    if (w.playing && w.ends) transport_.endSong(w);

    // 10.-13. takes with their reverb, then the instruments
    addMono(out, voices_.bus(), n);
    voices_.addReverb(out, n);
    instruments_.render(n);
    addMono(out, instruments_.bus(), n);

    // 14. clock entry for the chunk
    transport_.writeChunkEntry(w);

    // 15. silence after the end, voices stopped, end entry
    if (w.playing && w.ends) {
        std::fill(out + 2 * static_cast<size_t>(w.frames), out + 2 * static_cast<size_t>(n), 0.0f);
        instruments_.stop();
        voices_.clearReverb();
        transport_.writeEndEntry(w);
    }

    // 16.
    transport_.finishChunk(n);
}

// Requests are limited where they are made, so nothing should produce a
// sample that is not a finite number; this is the one place that makes sure
// none leaves the pipeline, reaches the device or poisons the spectrum meter.
// Such a sample becomes silence, and whatever carries state from buffer to
// buffer (voices, reverb, the stretcher) starts afresh so that the next
// buffers sound again (the stretcher is primed anew where the song stands).
void Engine::guardOutput(float* out, int frames) {
    int64_t bad = 0;
    const size_t count = 2 * static_cast<size_t>(frames);
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(out[i])) {
            out[i] = 0.0f;
            ++bad;
        }
    }
    if (bad == 0) return;
    nonFiniteSamples_.fetch_add(bad, std::memory_order_relaxed);
    instruments_.stop();
    voices_.resetEffects();
    voices_.clearReverb();
    if (mixer_.stretching()) mixer_.jumpTo(transport_.songFrame(), transport_.tempo(), transport_.semitones());
}

// The transport jumped (seek, play, pause): reading, events and voices follow.
void Engine::jumped(SongFrame target) {
    mixer_.jumpTo(target, transport_.tempo(), transport_.semitones());
    cursorsDirty_ = true;
    instruments_.release();
    voices_.clearReverb();
}

void Engine::resetCursors(SongTime at) {
    voices_.resetEffects();
    instruments_.resetCursors(at);
    cursorsDirty_ = false;
}

}  // namespace quavora
