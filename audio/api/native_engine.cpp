// JNI methods of com.quavora.app.audio.NativeEngine: convert Java values, call
// the plain function, convert the result back. The class argument is unused.
#include <jni.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/engine_record.h"
#include "api/failure_result.h"
#include "api/jni_support.h"
#include "api/model_buffers.h"
#include "api/qx.h"
#include "files/waveform.h"

using namespace quavora::jni;

// Builds the exported symbol Java_com_quavora_app_audio_NativeEngine_<name> with C linkage. Each
// engine argument is the jlong handle from nativeCreate and is passed to the plain function
// unchanged.
#define QX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quavora_app_audio_NativeEngine_##name

namespace {
// Calls a plain text function with a zeroed buffer of `size` bytes; the text
// when its length is between 1 and size - 1, else "".
template <typename Call>
jstring shortText(JNIEnv* env, int size, Call call) {
    // The zero fill ensures a terminator for any length below size, so javaString reads a C string
    // that ends inside the buffer.
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    const int length = call(buffer.data(), size);
    // Zero or a negative length means no text or a failure; size or more means it did not fit.
    // With size 512, a length of 511 is kept and 512 gives "".
    if (length < 1 || length >= size) return env->NewStringUTF("");
    return javaString(env, buffer.data());
}
}  // namespace

// A sample rate the engine refuses gives handle 0, and so does a caught exception.
QX_JNI(jlong, nativeCreate)(JNIEnv*, jclass, jint sampleRate) try { return qx_create(sampleRate); } QX_FAILS_WITH({})
QX_JNI(void, nativeDestroy)(JNIEnv*, jclass, jlong engine) try { qx_destroy(engine); } QX_FAILS_WITH()
QX_JNI(jboolean, nativeStart)(JNIEnv*, jclass, jlong engine) try { return boolean(qx_start(engine)); } QX_FAILS_WITH({})
QX_JNI(void, nativeStop)(JNIEnv*, jclass, jlong engine) try { qx_stop(engine); } QX_FAILS_WITH()

QX_JNI(jboolean, nativeSetTrack)(JNIEnv* env, jclass, jlong engine, jint slot, jstring file) try {
    std::string p;
    // A file path holding U+0000 is refused here; a null string becomes "" and is passed on.
    if (!path(env, file, p)) return JNI_FALSE;
    return boolean(qx_set_track(engine, slot, p.c_str()));
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(void, nativeSetDuration)(JNIEnv*, jclass, jlong engine, jdouble seconds) try { qx_set_duration(engine, seconds); } QX_FAILS_WITH()
QX_JNI(void, nativePlay)(JNIEnv*, jclass, jlong engine) try { qx_play(engine); } QX_FAILS_WITH()
QX_JNI(void, nativePause)(JNIEnv*, jclass, jlong engine) try { qx_pause(engine); } QX_FAILS_WITH()
QX_JNI(void, nativeSeek)(JNIEnv*, jclass, jlong engine, jdouble seconds) try { qx_seek(engine, seconds); } QX_FAILS_WITH()
QX_JNI(jboolean, nativePlaying)(JNIEnv*, jclass, jlong engine) try { return boolean(qx_playing(engine)); } QX_FAILS_WITH({})
QX_JNI(jboolean, nativeConsumeEnded)(JNIEnv*, jclass, jlong engine) try { return boolean(qx_consume_ended(engine)); } QX_FAILS_WITH({})
QX_JNI(jdouble, nativePosition)(JNIEnv*, jclass, jlong engine) try { return qx_position(engine); } QX_FAILS_WITH({})
QX_JNI(jdouble, nativeSongAtCapture)(JNIEnv*, jclass, jlong engine, jlong nanos) try {
    // nanos is a capture time read on the clock qx_now_nanos reports.
    return qx_song_at_capture(engine, nanos);
} QX_FAILS_WITH({})
QX_JNI(jlong, nativeNowNanos)(JNIEnv*, jclass) try { return qx_now_nanos(); } QX_FAILS_WITH({})
QX_JNI(void, nativeSetOutputDelay)(JNIEnv*, jclass, jlong engine, jdouble ms) try { qx_set_output_delay(engine, ms); } QX_FAILS_WITH()

QX_JNI(void, nativeSetTrackGain)(JNIEnv*, jclass, jlong engine, jint slot, jfloat gain) try {
    qx_set_track_gain(engine, slot, gain);
} QX_FAILS_WITH()
QX_JNI(void, nativeSetTempo)(JNIEnv*, jclass, jlong engine, jdouble tempo) try { qx_set_tempo(engine, tempo); } QX_FAILS_WITH()
QX_JNI(void, nativeSetSemitones)(JNIEnv*, jclass, jlong engine, jdouble semitones) try {
    qx_set_semitones(engine, semitones);
} QX_FAILS_WITH()
QX_JNI(void, nativeRender)(JNIEnv* env, jclass, jlong engine, jfloatArray out, jint frames) try {
    if (out == nullptr || frames < 1) return;
    // Two floats per frame, since the audio is stereo. needed is clamped so that the jsize cast
    // cannot overflow; the next line refuses any request whose real size passes that clamp.
    // Example: 512 frames need 1024 floats.
    const jsize needed = static_cast<jsize>(2LL * frames > 0x7fffffff ? 0x7fffffff : 2LL * frames);
    if (2LL * frames > 0x7fffffffLL || env->GetArrayLength(out) < needed) return;
    // A zeroed native buffer, so any frame qx_render leaves unwritten reaches Java as silence;
    // only the first needed floats of the Java array are written.
    std::vector<float> buffer(static_cast<size_t>(needed), 0.0f);
    qx_render(engine, buffer.data(), frames);
    env->SetFloatArrayRegion(out, 0, needed, buffer.data());
} QX_JNI_FAILS_WITH(env)

QX_JNI(void, nativeSetNotes)(JNIEnv* env, jclass, jlong engine, jdoubleArray times, jdoubleArray durations,
                             jintArray pitches) try {
    // The length of `times` is the count; the other arrays are read for as many
    // elements. A missing or shorter companion array leaves the chart unchanged
    // rather than raising a Java exception.
    const std::vector<double> t = doubles(env, times);
    // The count comes from times alone, as a jsize because the region getters take one.
    const jsize n = static_cast<jsize>(t.size());
    std::vector<double> d(t.size(), 0.0);
    std::vector<int> p(t.size(), 0);
    if (n > 0) {
        if (durations == nullptr || pitches == nullptr || env->GetArrayLength(durations) < n ||
            env->GetArrayLength(pitches) < n)
            return;
        // Exactly n elements are read, so longer companion arrays have their extra elements
        // ignored.
        env->GetDoubleArrayRegion(durations, 0, n, d.data());
        env->GetIntArrayRegion(pitches, 0, n, reinterpret_cast<jint*>(p.data()));
    }
    // Empty times gives null pointers and a count of 0, and that empty chart is still handed to
    // qx_set_notes.
    qx_set_notes(engine, dataOrNull(t), dataOrNull(d), dataOrNull(p), n);
} QX_JNI_FAILS_WITH(env)
QX_JNI(void, nativeSetTicks)(JNIEnv* env, jclass, jlong engine, jdoubleArray times, jintArray kinds) try {
    // Same shape as nativeSetNotes: times gives the count, and a missing or short kinds array
    // returns without calling the plain function.
    const std::vector<double> t = doubles(env, times);
    const jsize n = static_cast<jsize>(t.size());
    std::vector<int> k(t.size(), 0);
    if (n > 0) {
        if (kinds == nullptr || env->GetArrayLength(kinds) < n) return;
        env->GetIntArrayRegion(kinds, 0, n, reinterpret_cast<jint*>(k.data()));
    }
    qx_set_ticks(engine, dataOrNull(t), dataOrNull(k), n);
} QX_JNI_FAILS_WITH(env)
QX_JNI(void, nativeSetPiano)(JNIEnv*, jclass, jlong engine, jboolean enabled, jfloat volume) try {
    // jboolean is 0 or 1, which is what the plain function takes for off and on.
    qx_set_piano(engine, enabled, volume);
} QX_FAILS_WITH()
QX_JNI(void, nativeSetClick)(JNIEnv*, jclass, jlong engine, jboolean enabled, jfloat volume) try {
    qx_set_click(engine, enabled, volume);
} QX_FAILS_WITH()
QX_JNI(jint, nativeLoadPiano)(JNIEnv* env, jclass, jlong engine, jstring directory) try {
    std::string d;
    // A directory name holding U+0000 loads nothing and answers 0.
    if (!path(env, directory, d)) return 0;
    return qx_load_piano(engine, d.c_str());
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(void, nativePreviewPiano)(JNIEnv*, jclass, jlong engine, jint key, jdouble seconds) try {
    qx_preview_piano(engine, key, seconds);
} QX_FAILS_WITH()
QX_JNI(void, nativePianoKey)(JNIEnv*, jclass, jlong engine, jint key, jboolean down) try {
    qx_piano_key(engine, key, down ? 1 : 0);
} QX_FAILS_WITH()

QX_JNI(jboolean, nativeKeysArm)(JNIEnv*, jclass, jlong engine, jboolean arm, jint lowest) try {
    // Java booleans become the 1 or 0 of the plain interface; lowest is passed on unchecked.
    return boolean(qx_keys_arm(engine, arm ? 1 : 0, lowest));
} QX_FAILS_WITH({})
QX_JNI(jlongArray, nativeKeysHeld)(JNIEnv* env, jclass) try {
    // Two 64-bit words of held-key bits; each is cast to Java's signed long with its bits kept, so
    // Java must read them as unsigned.
    unsigned long long words[2] = {0, 0};
    qx_keys_held(words);
    jlong values[2] = {static_cast<jlong>(words[0]), static_cast<jlong>(words[1])};
    jlongArray a = env->NewLongArray(2);
    // A null array from the JVM is returned as it is, with its OutOfMemoryError pending.
    if (a != nullptr) env->SetLongArrayRegion(a, 0, 2, values);
    return a;
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jint, nativeKeysLowest)(JNIEnv*, jclass) try { return qx_keys_lowest(); } QX_FAILS_WITH({})
QX_JNI(jboolean, nativeKeysEvent)(JNIEnv*, jclass, jint keyCode, jboolean down, jlong window, jint modifiers,
                                  jboolean repeat) try {
    // The window value is passed through as a long long.
    return boolean(qx_keys_event(keyCode, down ? 1 : 0, window, modifiers, repeat ? 1 : 0));
} QX_FAILS_WITH({})
QX_JNI(jboolean, nativeAllowForeground)(JNIEnv*, jclass) try { return JNI_FALSE; } QX_FAILS_WITH({})

QX_JNI(jstring, nativeListDevices)(JNIEnv* env, jclass, jboolean input) try {
    // First try with 16384 bytes. A length of 16384 or more means the list did not fit, so it is
    // fetched again with room for length + 1, in a buffer of at least 32768 bytes. Example: 20000
    // asks for 20001, and an answer of 20001 or more still gives "".
    std::vector<char> buffer(16384, '\0');
    const int length = qx_list_devices(input ? 1 : 0, buffer.data(), 16384);
    // Zero or a negative length (nothing listed, or a failure) gives an empty string.
    if (length <= 0) return env->NewStringUTF("");
    if (length >= 16384) {
        const int capacity = length + 1;
        buffer.assign(static_cast<size_t>(capacity < 32768 ? 32768 : capacity), '\0');
        if (qx_list_devices(input ? 1 : 0, buffer.data(), capacity) >= capacity) return env->NewStringUTF("");
    }
    return javaString(env, buffer.data());
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(void, nativeSetOutputDevice)(JNIEnv* env, jclass, jlong engine, jstring uid) try {
    // A null uid becomes "" and is passed to the plain function as it is.
    const std::string u = text(env, uid);
    qx_set_output_device(engine, u.c_str());
} QX_JNI_FAILS_WITH(env)
QX_JNI(void, nativeSetInputDevice)(JNIEnv* env, jclass, jlong engine, jstring uid) try {
    const std::string u = text(env, uid);
    qx_set_input_device(engine, u.c_str());
} QX_JNI_FAILS_WITH(env)
QX_JNI(jstring, nativeActiveDevice)(JNIEnv* env, jclass, jlong engine, jboolean input) try {
    // 512 bytes of room, so a device name is returned only when it is 511 bytes or shorter.
    return shortText(env, 512, [&](char* b, int c) { return qx_active_device(engine, input ? 1 : 0, b, c); });
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jstring, nativePreferredMicrophone)(JNIEnv* env, jclass) try {
    return shortText(env, 512, [](char* b, int c) { return qx_preferred_microphone(b, c); });
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jdouble, nativeOutputLatency)(JNIEnv*, jclass, jlong engine) try { return qx_output_latency(engine); } QX_FAILS_WITH({})
QX_JNI(jdouble, nativeInputLatency)(JNIEnv*, jclass, jlong engine) try { return qx_input_latency(engine); } QX_FAILS_WITH({})
// {result code, round trip ms, offset ms, confidence}, as qx_calibrate_latency gives them.
QX_JNI(jdoubleArray, nativeCalibrateLatency)(JNIEnv* env, jclass, jlong engine) try {
    double values[4] = {0.0, 0.0, 0.0, 0.0};
    // The return value, the result code, fills slot 0 as a double; the three out-parameters fill
    // slots 1 to 3.
    values[0] = qx_calibrate_latency(engine, &values[1], &values[2], &values[3]);
    return newDoubleArray(env, values, 4);
} QX_JNI_FAILS_WITH(env, {})

// {dropouts, late calls, median load, maximum load, output buffer ms}, as
// qx_audio_stats gives them; empty without an engine.
QX_JNI(jdoubleArray, nativeAudioStats)(JNIEnv* env, jclass, jlong engine) try {
    double values[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    const int n = qx_audio_stats(engine, values, 5);
    // A negative count is clamped to 0 so that newDoubleArray always gets a valid length.
    return newDoubleArray(env, values, n < 0 ? 0 : n);
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, nativeMicStart)(JNIEnv*, jclass, jlong engine) try { return boolean(qx_mic_start(engine)); } QX_FAILS_WITH({})
QX_JNI(void, nativeMicStop)(JNIEnv*, jclass, jlong engine) try { qx_mic_stop(engine); } QX_FAILS_WITH()
QX_JNI(void, nativeRecordStart)(JNIEnv*, jclass, jlong engine) try { qx_record_start(engine); } QX_FAILS_WITH()
QX_JNI(void, nativeRecordStop)(JNIEnv*, jclass, jlong engine) try { qx_record_stop(engine); } QX_FAILS_WITH()
// The take is released only once the Java array holds it: an array that
// cannot be made (OutOfMemoryError) leaves the take to be fetched again.
QX_JNI(jfloatArray, nativeTakeSamples)(JNIEnv* env, jclass, jlong engine) try {
    jfloatArray result = nullptr;
    bool failed = false;
    // The lambda runs under the take lock, and returning false keeps the take. A take longer than
    // a Java array can hold is kept and leaves failed false, so Java receives an empty array.
    quavora::keepTakeSamples(engine, [&](const float* samples, size_t count) {
        if (count > 0x7fffffffu) return false;
        result = newFloatArray(env, samples, static_cast<jsize>(count));
        // ExceptionCheck also catches an exception left by the region copy into a non-null array.
        failed = result == nullptr || env->ExceptionCheck();
        return !failed;
    });
    if (failed) return nullptr;  // the pending exception reaches the caller
    // A null result without a failure (dead handle, empty take, or one too long) reaches Java as
    // an empty array.
    return result != nullptr ? result : env->NewFloatArray(0);
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jdoubleArray, nativeTakeSegments)(JNIEnv* env, jclass, jlong engine) try {
    jdoubleArray result = nullptr;
    bool failed = false;
    // count is a number of doubles, four per segment, not a number of segments.
    quavora::keepTakeSegments(engine, [&](const double* values, size_t count) {
        if (count > 0x7fffffffu) return false;
        result = newDoubleArray(env, values, static_cast<jsize>(count));
        failed = result == nullptr || env->ExceptionCheck();
        return !failed;
    });
    if (failed) return nullptr;
    return result != nullptr ? result : env->NewDoubleArray(0);
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(void, nativeSetLatencyOffset)(JNIEnv*, jclass, jlong engine, jdouble ms) try { qx_set_latency_offset(engine, ms); } QX_FAILS_WITH()

QX_JNI(void, nativeSetPitchParams)(JNIEnv*, jclass, jlong engine, jfloat gateDb, jfloat clarity) try {
    qx_set_pitch_params(engine, gateDb, clarity);
} QX_FAILS_WITH()
QX_JNI(jint, nativePollPitch)(JNIEnv* env, jclass, jlong engine, jdoubleArray out) try {
    if (out == nullptr) return 0;
    // Five doubles per pitch record, so max is the number of whole records that fit. Example: an
    // array of 23 doubles gives max 4, and the last 3 doubles are never written.
    const int max = env->GetArrayLength(out) / 5;
    if (max <= 0) return 0;
    std::vector<double> buffer(static_cast<size_t>(max) * 5, 0.0);
    const int n = qx_poll_pitch(engine, buffer.data(), max);
    // Only the n records written are copied back; the rest of the Java array keeps its old values.
    if (n > 0) env->SetDoubleArrayRegion(out, 0, n * 5, buffer.data());
    return n;
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jfloatArray, nativeAnalyzePitch)(JNIEnv* env, jclass, jfloatArray samples, jint rate, jdouble hopSeconds,
                                        jfloat clarityThreshold, jfloat gateDb) try {
    const std::vector<float> x = floats(env, samples);
    // The analysis window is 2048 samples below 32 kHz and 4096 from there on; it is used only to
    // work out how many values to make room for.
    const long long n = rate < 32000 ? 2048 : 4096;
    long long maxOut = 0;
    if (static_cast<long long>(x.size()) > n && hopSeconds > 0 && rate > 0) {
        // Example: 48000 samples at 48000 Hz with a 0.01 s hop: window 4096, (48000 - 4096) / 480
        // = 91.47, truncated to 91, plus 1 = 92 values.
        const double wanted = std::trunc((static_cast<double>(x.size()) - n) / (hopSeconds * rate)) + 1.0;
        // A hop shorter than one sample would ask for more values than there
        // are window starts (and memory for them): one value per start at most.
        maxOut = static_cast<long long>(std::min(wanted, static_cast<double>(x.size()) - n + 1.0));
    }
    // Clamped because the plain call takes its capacity as an int.
    if (maxOut > 0x7fffffffLL) maxOut = 0x7fffffffLL;
    std::vector<float> out(static_cast<size_t>(maxOut), 0.0f);
    // Input no longer than the window, or a hop or rate of zero or less, leaves maxOut at 0: the
    // result is an empty array and the analyzer is not called.
    const int written = maxOut > 0 ? qx_analyze_pitch(dataOrNull(x), static_cast<int>(x.size()), rate, out.data(),
                                                      static_cast<int>(maxOut), hopSeconds, clarityThreshold, gateDb)
                                   : 0;
    return newFloatArray(env, out.data(), written > 0 ? written : 0);
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jint, nativeSpectrum)(JNIEnv* env, jclass, jlong engine, jfloatArray out) try {
    if (out == nullptr) return 0;
    // The Java array's length is the capacity passed on; an empty array gives an empty buffer.
    const jsize count = env->GetArrayLength(out);
    std::vector<float> buffer(static_cast<size_t>(count > 0 ? count : 0), 0.0f);
    const int n = qx_spectrum(engine, buffer.data(), count);
    // Only the n values written are copied back.
    if (n > 0) env->SetFloatArrayRegion(out, 0, n, buffer.data());
    return n;
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jfloat, nativeMicLevel)(JNIEnv*, jclass, jlong engine) try { return qx_mic_level(engine); } QX_FAILS_WITH({})

QX_JNI(void, nativeSetVoice)(JNIEnv* env, jclass, jlong engine, jint slot, jfloatArray samples, jint sampleRate,
                             jdoubleArray clips) try {
    const std::vector<float> s = floats(env, samples);
    const std::vector<double> c = doubles(env, clips);
    // clips are read in groups of four doubles, and integer division drops a trailing part group:
    // 10 doubles give 2 clips.
    qx_set_voice(engine, slot, dataOrNull(s), static_cast<int>(s.size()), sampleRate, dataOrNull(c),
                 static_cast<int>(c.size() / 4));
} QX_JNI_FAILS_WITH(env)
QX_JNI(void, nativeSetVoiceGain)(JNIEnv*, jclass, jlong engine, jint slot, jfloat gain) try {
    qx_set_voice_gain(engine, slot, gain);
} QX_FAILS_WITH()
QX_JNI(void, nativeSetVoicePresence)(JNIEnv*, jclass, jlong engine, jint slot, jfloat presence) try {
    qx_set_voice_presence(engine, slot, presence);
} QX_FAILS_WITH()
QX_JNI(void, nativeSetVoiceStyle)(JNIEnv*, jclass, jlong engine, jint slot, jint style) try {
    qx_set_voice_style(engine, slot, style);
} QX_FAILS_WITH()
QX_JNI(void, nativeSetVoiceEchoBeat)(JNIEnv*, jclass, jlong engine, jdouble seconds) try {
    qx_set_voice_echo_beat(engine, seconds);
} QX_FAILS_WITH()
QX_JNI(void, nativeSetVoiceReverb)(JNIEnv*, jclass, jlong engine, jfloat send) try { qx_set_voice_reverb(engine, send); } QX_FAILS_WITH()
QX_JNI(void, nativeSetVoiceKeepPitch)(JNIEnv*, jclass, jlong engine, jboolean on) try {
    qx_set_voice_keep_pitch(engine, on ? 1 : 0);
} QX_FAILS_WITH()

QX_JNI(jint, nativeDecode)(JNIEnv* env, jclass, jstring source, jstring destination, jint rate) try {
    // A path that would name another file is refused: the source as one that
    // nothing opens, the destination as one that cannot be created.
    std::string s;
    std::string d;
    if (!path(env, source, s)) return -1;
    if (!path(env, destination, d)) return -2;
    // qx_decode itself answers -3 when an exception is caught underneath it.
    return qx_decode(s.c_str(), d.c_str(), rate);
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jfloatArray, nativeWaveform)(JNIEnv* env, jclass, jstring file, jint valuesPerSecond, jint capacity) try {
    std::string p;
    // A path holding U+0000 or a capacity below 1 gives an empty array without opening the file.
    if (!path(env, file, p) || capacity < 1) return newFloatArray(env, nullptr, 0);
    // Room for the values the file holds, not for all that are allowed.
    const long long holds = quavora::waveformLength(p.c_str(), valuesPerSecond);
    // Example: capacity 10000 for a file that holds 3000 values makes room for 3000 floats. A
    // length of 0 or less gives an empty array, and qx_waveform is not called.
    const int room = static_cast<int>(std::min<long long>(capacity, holds));
    std::vector<float> out(static_cast<size_t>(room > 0 ? room : 0), 0.0f);
    const int n = room > 0 ? qx_waveform(p.c_str(), valuesPerSecond, out.data(), room) : 0;
    // qx_waveform answers 0 when an exception is caught, which also gives an empty array.
    return newFloatArray(env, out.data(), n > 0 ? n : 0);
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jint, nativeEncodeMp3)(JNIEnv* env, jclass, jstring source, jstring destination, jint bitRate,
                              jstring libraryPath) try {
    // A path that would name another file is refused with the code of what it names.
    std::string s;
    std::string d;
    std::string l;
    // The library path is checked first, so when several paths are bad the code names the first
    // one checked: -2 for the library, -1 for the source, -3 for the destination. qx_encode_mp3
    // answers -4 on a caught exception.
    if (!path(env, libraryPath, l)) return -2;
    if (!path(env, source, s)) return -1;
    if (!path(env, destination, d)) return -3;
    return qx_encode_mp3(s.c_str(), d.c_str(), bitRate, l.c_str());
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jstring, nativeTranscribe)(JNIEnv* env, jclass, jstring model, jfloatArray samples, jstring language) try {
    std::string m;
    // A model path with U+0000 in it would name another file: it loads nothing.
    if (!path(env, model, m)) return javaString(env, "!Could not load the Whisper model");
    // A null language becomes "" before it is passed on.
    const std::string l = text(env, language);
    const std::vector<float> s = floats(env, samples);
    char* result = nullptr;
    // result is a string the plain layer allocates. It is copied into textOut and handed back to
    // qx_free_string whether the call succeeded or not.
    const int ok = qx_transcribe(m.c_str(), dataOrNull(s), static_cast<int>(s.size()), l.c_str(), &result);
    // A failure travels as its message behind a leading "!".
    std::string textOut = ok ? "" : "!";
    if (result != nullptr) textOut += result;
    qx_free_string(result);
    return javaString(env, textOut.c_str());
} QX_JNI_FAILS_WITH(env, {})
QX_JNI(jint, nativeTranscribeProgress)(JNIEnv*, jclass) try { return qx_transcribe_progress(); } QX_FAILS_WITH({})
QX_JNI(void, nativeTranscribeCancel)(JNIEnv*, jclass) try { qx_transcribe_cancel(); } QX_FAILS_WITH()
QX_JNI(jint, nativePerformanceCores)(JNIEnv*, jclass) try { return qx_performance_cores(); } QX_FAILS_WITH({})

QX_JNI(jobject, nativeModelAllocate)(JNIEnv* env, jclass, jlong size) try { return allocateModelBuffer(env, size); } QX_JNI_FAILS_WITH(env, {})
QX_JNI(void, nativeModelFree)(JNIEnv* env, jclass, jobject buffer) try { freeModelBuffer(env, buffer); } QX_JNI_FAILS_WITH(env)
