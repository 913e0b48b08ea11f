// Plain engine functions: look the handle up (an unknown or destroyed one
// counts as null), apply the default, call the engine while holding it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api/failure_result.h"
#include "api/engine_record.h"
#include "devices/backend.h"

using quavora::EngineLease;

namespace {
// Text into a caller's buffer: the full length in bytes is returned; the text
// and its terminating zero are copied only when the buffer holds them both.
int copyText(const std::string& text, char* buffer, int capacity) {
    // A text longer than INT_MAX bytes reports INT_MAX. No int capacity can exceed that, so
    // nothing is copied in that case.
    const int length = text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
    // The copy needs room for the terminating zero, so capacity must be strictly greater than the
    // length. For "abc", a capacity of 4 receives four bytes and 3 is returned. A capacity of 3
    // receives nothing and still gets 3, so the caller can retry with length + 1 bytes.
    if (buffer != nullptr && length < capacity) std::memcpy(buffer, text.c_str(), text.size() + 1);
    return length;
}
}  // namespace

extern "C" {

// A rate the engine cannot run at gives the null handle.
qx_handle qx_create(int sampleRate) try { return quavora::createEngine(sampleRate); } QX_FAILS_WITH(0)

void qx_destroy(qx_handle engine) try { quavora::destroyEngine(engine); } QX_FAILS_WITH()

int qx_start(qx_handle engine) try {
    EngineLease e(engine);
    // A missing engine and a start that fails both give 0. The caller cannot tell them apart from
    // the result.
    return e && e->start() ? 1 : 0;
} QX_FAILS_WITH(0)

void qx_stop(qx_handle engine) try {
    if (EngineLease e{engine}) e->stop();
} QX_FAILS_WITH()

void qx_set_duration(qx_handle engine, double seconds) try {
    if (EngineLease e{engine}) e->transport().setDuration(seconds);
} QX_FAILS_WITH()

int qx_playing(qx_handle engine) try {
    EngineLease e(engine);
    return e && e->transport().playing() ? 1 : 0;
} QX_FAILS_WITH(0)

int qx_consume_ended(qx_handle engine) try {
    EngineLease e(engine);
    return e && e->transport().consumeEnded() ? 1 : 0;
} QX_FAILS_WITH(0)

long long qx_now_nanos(void) try { return quavora::Engine::nowNanos(); } QX_FAILS_WITH(0)

void qx_set_output_delay(qx_handle engine, double ms) try {
    if (EngineLease e{engine}) e->transport().setOutputDelayMs(ms);
} QX_FAILS_WITH()

void qx_set_tempo(qx_handle engine, double tempo) try {
    if (EngineLease e{engine}) e->transport().setTempo(tempo);
} QX_FAILS_WITH()

void qx_set_semitones(qx_handle engine, double semitones) try {
    if (EngineLease e{engine}) e->transport().setSemitones(semitones);
} QX_FAILS_WITH()

void qx_render(qx_handle engine, float* out, int frames) try {
    EngineLease e(engine);
    // A null buffer or a frame count below 1 returns without touching out.
    if (!e || out == nullptr || frames < 1) return;
    e->render(out, frames);
} QX_FAILS_WITH()

// ---- note chart, click track and piano ----

void qx_set_notes(qx_handle engine, const double* times, const double* durations, const int* pitches, int count) try {
    EngineLease e(engine);
    if (!e) return;
    // A negative count clears the chart like 0; missing arrays for a non-zero count change nothing.
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    if (n > 0 && (times == nullptr || durations == nullptr || pitches == nullptr)) return;
    // The three arrays are parallel: entry i of each describes one note. With n == 0 the
    // null-pointer ranges are empty, so the chart is cleared.
    e->setNotes(std::vector<double>(times, times + n), std::vector<double>(durations, durations + n),
                std::vector<int>(pitches, pitches + n));
} QX_FAILS_WITH()

void qx_set_ticks(qx_handle engine, const double* times, const int* kinds, int count) try {
    EngineLease e(engine);
    if (!e) return;
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    // The ticks follow the same rules as the notes: a non-positive count clears, and a missing
    // array for a non-zero count is ignored.
    if (n > 0 && (times == nullptr || kinds == nullptr)) return;
    e->setTicks(std::vector<double>(times, times + n), std::vector<int>(kinds, kinds + n));
} QX_FAILS_WITH()

int qx_load_piano(qx_handle engine, const char* directory) try {
    EngineLease e(engine);
    // A null directory is passed on as an empty string, and the engine's own result is returned.
    return e ? e->loadPiano(directory != nullptr ? directory : "") : 0;
} QX_FAILS_WITH(0)

void qx_preview_piano(qx_handle engine, int key, double seconds) try {
    if (EngineLease e{engine}) e->instruments().previewPiano(key, seconds);
} QX_FAILS_WITH()

void qx_piano_key(qx_handle engine, int key, int down) try {
    if (EngineLease e{engine}) e->instruments().pianoKey(key, down != 0);
} QX_FAILS_WITH()

void qx_set_piano(qx_handle engine, int enabled, float volume) try {
    if (EngineLease e{engine}) {
        e->instruments().setPiano(enabled != 0, volume);
    }
} QX_FAILS_WITH()

void qx_set_click(qx_handle engine, int enabled, float volume) try {
    if (EngineLease e{engine}) {
        e->instruments().setClick(enabled != 0, volume);
    }
} QX_FAILS_WITH()

// ---- capture, pitch and meters ----

int qx_mic_start(qx_handle engine) try {
    EngineLease e(engine);
    return e && e->micStart() ? 1 : 0;
} QX_FAILS_WITH(0)

void qx_mic_stop(qx_handle engine) try {
    if (EngineLease e{engine}) e->micStop();
} QX_FAILS_WITH()

void qx_record_start(qx_handle engine) try {
    if (EngineLease e{engine}) e->recordStart();
} QX_FAILS_WITH()

void qx_record_stop(qx_handle engine) try {
    if (EngineLease e{engine}) {
        // takeMutex is held while recordStop fills takeSamples and takeSegments. Each take reader
        // below locks the same mutex, so it sees either the old take or the finished new one.
        quavora::EngineRecord& r = e.record();
        std::lock_guard<std::mutex> lock(r.takeMutex);
        r.engine.recordStop(r.takeSamples, r.takeSegments);
    }
} QX_FAILS_WITH()

long long qx_take_sample_count(qx_handle engine) try {
    EngineLease e(engine);
    if (!e) return 0;
    // The count is read under takeMutex so that it agrees with a recordStop running at the same
    // time.
    std::lock_guard<std::mutex> lock(e.record().takeMutex);
    return static_cast<long long>(e.record().takeSamples.size());
} QX_FAILS_WITH(0)

long long qx_take_segment_count(qx_handle engine) try {
    EngineLease e(engine);
    if (!e) return 0;
    std::lock_guard<std::mutex> lock(e.record().takeMutex);
    return static_cast<long long>(e.record().takeSegments.size());
} QX_FAILS_WITH(0)

// Copies the first min(max, count) samples; a complete copy releases the take.
int qx_take_samples(qx_handle engine, float* out, int max) try {
    EngineLease e(engine);
    if (!e || out == nullptr) return 0;
    quavora::EngineRecord& r = e.record();
    std::lock_guard<std::mutex> lock(r.takeMutex);
    const long long count = static_cast<long long>(r.takeSamples.size());
    // The copy always starts at the first sample. With 1000 samples and max 400, each call copies
    // the same first 400 and keeps the take. A max of 1000 or more copies all of them. A zero or
    // negative max gives n < 1 and returns 0.
    const int n = static_cast<int>(std::min<long long>(max, count));
    if (n < 1) return 0;
    std::copy_n(r.takeSamples.data(), n, out);
    // Swapping with an empty vector frees the storage, which clear would keep. The take is
    // released only when every sample was copied.
    if (n == count) std::vector<float>().swap(r.takeSamples);
    return n;
} QX_FAILS_WITH(0)

// Copies min(max, count) segments as four doubles each; max >= count releases them.
int qx_take_segments(qx_handle engine, double* out, int max) try {
    EngineLease e(engine);
    if (!e) return 0;
    quavora::EngineRecord& r = e.record();
    std::lock_guard<std::mutex> lock(r.takeMutex);
    const long long count = static_cast<long long>(r.takeSegments.size());
    // n is clamped at 0 so that a negative max writes nothing. A null out is only refused when
    // there is something to write.
    const int n = static_cast<int>(std::max<long long>(std::min<long long>(max, count), 0));
    if (n > 0 && out == nullptr) return 0;
    // Each segment fills four doubles in order: take seconds, song seconds, tempo, semitones.
    // Three segments with max 3 write twelve doubles.
    for (int i = 0; i < n; ++i) {
        const quavora::RecordedSegment& s = r.takeSegments[static_cast<size_t>(i)];
        out[4 * i] = s.takeSeconds;
        out[4 * i + 1] = s.songSeconds;
        out[4 * i + 2] = s.tempo;
        out[4 * i + 3] = s.semitones;
    }
    // Release depends on max rather than n. It also happens when the take is already empty, but
    // not after a null out returned early with segments pending.
    if (max >= count) std::vector<quavora::RecordedSegment>().swap(r.takeSegments);
    return n;
} QX_FAILS_WITH(0)

int qx_poll_pitch(qx_handle engine, double* out, int max) try {
    EngineLease e(engine);
    // The result is the number of readings written, and each reading needs five doubles of room in
    // out.
    if (!e || out == nullptr || max <= 0) return 0;
    quavora::PitchReading readings[32];
    int total = 0;
    while (total < max) {
        // Readings arrive in batches of at most 32 through a fixed stack array. Each request asks
        // only for the room left in out.
        const int n = e->capture().pollPitch(readings, std::min(max - total, 32));
        for (int i = 0; i < n; ++i) {
            double* o = out + 5 * static_cast<size_t>(total + i);
            o[0] = readings[i].songSeconds;
            // Each reading is written as song seconds, a 1.0 or 0.0 playing flag, midi, clarity
            // and level.
            o[1] = readings[i].playing ? 1.0 : 0.0;
            o[2] = readings[i].midi;
            o[3] = readings[i].clarity;
            o[4] = readings[i].level;
        }
        total += n;
        // A short batch means the queue ran out, so polling stops. With max 70 and a full queue,
        // the requests are 32, 32 and 6, and the 6 ends the loop.
        if (n < 32) break;
    }
    return total;
} QX_FAILS_WITH(0)

void qx_set_latency_offset(qx_handle engine, double ms) try {
    if (EngineLease e{engine}) e->transport().setLatencyOffsetMs(ms);
} QX_FAILS_WITH()

void qx_set_pitch_params(qx_handle engine, float gateDb, float clarityThreshold) try {
    if (EngineLease e{engine}) {
        e->capture().setPitchParams(gateDb, clarityThreshold);
    }
} QX_FAILS_WITH()

int qx_analyze_pitch(const float* samples, int count, int rate, float* out, int maxOut, double hopSeconds,
                     float clarityThreshold, float gateDb) try {
    // The negated comparison also rejects a NaN hop.
    if (samples == nullptr || out == nullptr || rate <= 0 || !(hopSeconds > 0.0) || maxOut <= 0) return 0;
    // Rates of 32000 Hz and above use a 4096-frame window, and lower rates use 2048 frames.
    const int window = rate >= 32000 ? 4096 : 2048;
    const double hopFrames = hopSeconds * rate;
    quavora::PitchAnalysis analysis;
    int written = 0;
    while (written < maxOut) {
        // Window starts are rounded half away from zero; compared as doubles so
        // that a huge hop ends the loop instead of overflowing.
        const double start = written == 0 ? 0.0 : std::round(hopFrames * written);
        // Only windows that fit entirely inside the samples are analysed. A clip shorter than the
        // window, or a negative count, yields 0. Example: at 44100 Hz with a 0.01 s hop, the step
        // is 441 frames. With 10000 samples the last start allowed is 5904, so starts 0 through
        // 5733 give fourteen values.
        if (!(start <= static_cast<double>(count) - window)) break;
        // Only the midi field of each window's result is stored. One PitchAnalysis object is
        // reused for every window of this call.
        out[written] = analysis.sample(samples + static_cast<long long>(start), window, rate, clarityThreshold, gateDb).midi;
        ++written;
    }
    return written;
} QX_FAILS_WITH(0)

int qx_spectrum(qx_handle engine, float* out, int count) try {
    EngineLease e(engine);
    return e ? e->spectrum().read(out, count) : 0;
} QX_FAILS_WITH(0)

float qx_mic_level(qx_handle engine) try {
    EngineLease e(engine);
    return e ? e->capture().level() : 0.0f;
} QX_FAILS_WITH(0.0f)

// ---- devices ----

int qx_list_devices(int input, char* buffer, int capacity) try {
    // A non-zero input lists input devices; zero lists output devices. The full text length comes
    // back even when the buffer was too small.
    return copyText(quavora::deviceListText(quavora::listDevices(input != 0)), buffer, capacity);
} QX_FAILS_WITH(0)

void qx_set_output_device(qx_handle engine, const char* uid) try {
    // A null uid is passed on as an empty string.
    if (EngineLease e{engine}) e->setOutputDevice(uid != nullptr ? uid : "");
} QX_FAILS_WITH()

void qx_set_input_device(qx_handle engine, const char* uid) try {
    if (EngineLease e{engine}) e->setInputDevice(uid != nullptr ? uid : "");
} QX_FAILS_WITH()

int qx_active_device(qx_handle engine, int input, char* buffer, int capacity) try {
    EngineLease e(engine);
    if (!e) return 0;
    // The same copy rules as qx_list_devices apply. A missing engine returns 0 and leaves the
    // buffer untouched.
    return copyText(input != 0 ? e->activeInputDevice() : e->activeOutputDevice(), buffer, capacity);
} QX_FAILS_WITH(0)

int qx_preferred_microphone(char* buffer, int capacity) try {
    return copyText(quavora::preferredMicrophone(), buffer, capacity);
} QX_FAILS_WITH(0)

double qx_output_latency(qx_handle engine) try {
    EngineLease e(engine);
    return e ? e->outputLatencyMs() : 0.0;
} QX_FAILS_WITH(0.0)

double qx_input_latency(qx_handle engine) try {
    EngineLease e(engine);
    return e ? e->inputLatencyMs() : 0.0;
} QX_FAILS_WITH(0.0)

void qx_free_string(char* text) try { std::free(text); } QX_FAILS_WITH()

int qx_calibrate_latency(qx_handle engine, double* roundTripMs, double* offsetMs, double* confidence) try {
    const double none = std::nan("");
    quavora::LatencyCalibration result;
    // Without an engine, result keeps its default-constructed values, and the code it reports is
    // returned as is.
    if (EngineLease e{engine}) result = e->calibrateLatency();
    // Round trip and offset are written as NaN unless the code is kCalibrated. Confidence is
    // written whatever the code.
    const bool ok = result.code == quavora::kCalibrated;
    if (roundTripMs != nullptr) *roundTripMs = ok ? result.roundTripMs : none;
    if (offsetMs != nullptr) *offsetMs = ok ? result.offsetMs : none;
    if (confidence != nullptr) *confidence = result.confidence;
    return result.code;
} catch (const std::exception&) {
    // Nothing was measured: answered like an engine whose output does not run.
    if (roundTripMs != nullptr) *roundTripMs = std::nan("");
    if (offsetMs != nullptr) *offsetMs = std::nan("");
    if (confidence != nullptr) *confidence = 0.0;
    return quavora::kCalibrationNotRunning;
}

// -1 means no engine, which keeps it apart from 0, meaning no room to write.
int qx_audio_stats(qx_handle engine, double* out, int max) try {
    EngineLease e(engine);
    if (!e) return -1;
    if (out == nullptr || max <= 0) return 0;
    const quavora::AudioStats s = e->audioStats();
    const double values[] = {static_cast<double>(s.dropouts), static_cast<double>(s.lateCalls), s.loadMedian,
                             s.loadMax, s.outputBufferMs};
    // Up to five values are copied in this order: dropouts, late calls, median load, maximum load,
    // output buffer ms. A max of 3 gets only the first three.
    const int n = std::min(max, static_cast<int>(std::size(values)));
    std::copy(values, values + n, out);
    return n;
} QX_FAILS_WITH(-1)

// ---- transport, song clock and render pipeline ----

int qx_set_track(qx_handle engine, int slot, const char* path) try {
    EngineLease e(engine);
    // A missing engine and a rejected track both give 0.
    return e && e->setTrack(slot, path) ? 1 : 0;
} QX_FAILS_WITH(0)

void qx_play(qx_handle engine) try {
    if (EngineLease e{engine}) e->play();
} QX_FAILS_WITH()

void qx_pause(qx_handle engine) try {
    if (EngineLease e{engine}) e->transport().pause();
} QX_FAILS_WITH()

void qx_seek(qx_handle engine, double seconds) try {
    if (EngineLease e{engine}) e->transport().seek(seconds);
} QX_FAILS_WITH()

double qx_position(qx_handle engine) try {
    EngineLease e(engine);
    return e ? e->transport().position() : 0.0;
} QX_FAILS_WITH(0.0)

double qx_song_at_capture(qx_handle engine, long long nanos) try {
    EngineLease e(engine);
    // A missing engine gives NaN rather than a song position.
    return e ? e->transport().songAtCapture(quavora::hostTime(nanos)).value() : std::nan("");
} QX_FAILS_WITH(std::nan(""))

void qx_set_track_gain(qx_handle engine, int slot, float gain) try {
    if (EngineLease e{engine}) e->mixer().setTrackGain(slot, gain);
} QX_FAILS_WITH()

}  // extern "C"

namespace quavora {

// The take is handed to keep while takeMutex is held. Calling another take function on the same
// handle from inside keep would lock the non-recursive mutex a second time. The samples are
// released only when keep returns true, and an empty take returns false without calling keep.
bool keepTakeSamples(qx_handle handle, const std::function<bool(const float*, size_t)>& keep) {
    EngineLease e(handle);
    if (!e) return false;
    EngineRecord& r = e.record();
    std::lock_guard<std::mutex> lock(r.takeMutex);
    if (r.takeSamples.empty() || !keep(r.takeSamples.data(), r.takeSamples.size())) return false;
    std::vector<float>().swap(r.takeSamples);
    return true;
}

bool keepTakeSegments(qx_handle handle, const std::function<bool(const double*, size_t)>& keep) {
    EngineLease e(handle);
    if (!e) return false;
    EngineRecord& r = e.record();
    std::lock_guard<std::mutex> lock(r.takeMutex);
    if (r.takeSegments.empty()) return false;
    std::vector<double> values;
    // The segments are flattened four doubles apiece, in the same layout qx_take_segments writes.
    // The size passed to keep therefore counts doubles, not segments.
    values.reserve(4 * r.takeSegments.size());
    for (const RecordedSegment& s : r.takeSegments)
        values.insert(values.end(), {s.takeSeconds, s.songSeconds, s.tempo, s.semitones});
    // A false from keep leaves the segments in place so they can be taken again.
    if (!keep(values.data(), values.size())) return false;
    std::vector<RecordedSegment>().swap(r.takeSegments);
    return true;
}

}  // namespace quavora
