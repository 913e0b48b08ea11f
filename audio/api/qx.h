// Plain exported functions of libquavora_audio: plain C types only. Every
// function taking an engine handle accepts 0, or any handle that names no live
// engine, and then returns its default.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define QX_EXPORT __attribute__((visibility("default")))
#else
#define QX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef long long qx_handle;

// engine object and lifecycle
QX_EXPORT qx_handle qx_create(int sampleRate);  // 0 for a rate outside 8000..192000 Hz
QX_EXPORT void qx_destroy(qx_handle engine);
QX_EXPORT int qx_start(qx_handle engine);
QX_EXPORT void qx_stop(qx_handle engine);

// transport and song clock
QX_EXPORT int qx_set_track(qx_handle engine, int slot, const char* path);
QX_EXPORT void qx_set_duration(qx_handle engine, double seconds);
QX_EXPORT void qx_play(qx_handle engine);
QX_EXPORT void qx_pause(qx_handle engine);
QX_EXPORT void qx_seek(qx_handle engine, double seconds);
QX_EXPORT int qx_playing(qx_handle engine);
QX_EXPORT int qx_consume_ended(qx_handle engine);
QX_EXPORT double qx_position(qx_handle engine);
QX_EXPORT double qx_song_at_capture(qx_handle engine, long long nanos);
QX_EXPORT long long qx_now_nanos(void);
QX_EXPORT void qx_set_output_delay(qx_handle engine, double ms);

// render pipeline
QX_EXPORT void qx_set_track_gain(qx_handle engine, int slot, float gain);
QX_EXPORT void qx_set_tempo(qx_handle engine, double tempo);
QX_EXPORT void qx_set_semitones(qx_handle engine, double semitones);
QX_EXPORT void qx_render(qx_handle engine, float* out, int frames);

// note events, click, piano
QX_EXPORT void qx_set_notes(qx_handle engine, const double* times, const double* durations, const int* pitches, int count);
QX_EXPORT void qx_set_ticks(qx_handle engine, const double* times, const int* kinds, int count);
QX_EXPORT void qx_set_piano(qx_handle engine, int enabled, float volume);
QX_EXPORT void qx_set_click(qx_handle engine, int enabled, float volume);
QX_EXPORT int qx_load_piano(qx_handle engine, const char* directory);
QX_EXPORT void qx_preview_piano(qx_handle engine, int key, double seconds);
QX_EXPORT void qx_piano_key(qx_handle engine, int key, int down);

// computer-keyboard piano
QX_EXPORT int qx_keys_arm(qx_handle engine, int arm, int lowest);
QX_EXPORT void qx_keys_held(unsigned long long* out);
QX_EXPORT int qx_keys_lowest(void);
// One key event forwarded by the application's toolkit: the physical key's
// evdev code, down (1) or up (0), the window's identity, the modifier flags
// (Shift 0x20000, Control 0x40000, Option/Alt 0x80000, Command/Super 0x100000)
// and whether it is an automatic repeat. 1 = swallow the event, 0 = pass it on.
QX_EXPORT int qx_keys_event(int keyCode, int down, long long window, int modifiers, int repeat);

// devices
QX_EXPORT int qx_list_devices(int input, char* buffer, int capacity);
QX_EXPORT void qx_set_output_device(qx_handle engine, const char* uid);
QX_EXPORT void qx_set_input_device(qx_handle engine, const char* uid);
QX_EXPORT int qx_active_device(qx_handle engine, int input, char* buffer, int capacity);
QX_EXPORT int qx_preferred_microphone(char* buffer, int capacity);
QX_EXPORT double qx_output_latency(qx_handle engine);
QX_EXPORT double qx_input_latency(qx_handle engine);

// capture and takes
QX_EXPORT int qx_mic_start(qx_handle engine);
QX_EXPORT void qx_mic_stop(qx_handle engine);
QX_EXPORT void qx_record_start(qx_handle engine);
QX_EXPORT void qx_record_stop(qx_handle engine);
QX_EXPORT long long qx_take_sample_count(qx_handle engine);
QX_EXPORT long long qx_take_segment_count(qx_handle engine);
QX_EXPORT int qx_take_samples(qx_handle engine, float* out, int max);
QX_EXPORT int qx_take_segments(qx_handle engine, double* out, int max);
QX_EXPORT void qx_set_latency_offset(qx_handle engine, double ms);

// pitch, spectrum, level
QX_EXPORT void qx_set_pitch_params(qx_handle engine, float gateDb, float clarityThreshold);
QX_EXPORT int qx_poll_pitch(qx_handle engine, double* out, int max);
QX_EXPORT int qx_analyze_pitch(const float* samples, int count, int rate, float* out, int maxOut,
                               double hopSeconds, float clarityThreshold, float gateDb);
QX_EXPORT int qx_spectrum(qx_handle engine, float* out, int count);
QX_EXPORT float qx_mic_level(qx_handle engine);

// voice takes
QX_EXPORT void qx_set_voice(qx_handle engine, int index, const float* samples, int count, int sampleRate,
                            const double* clips, int clipCount);
QX_EXPORT void qx_set_voice_gain(qx_handle engine, int index, float gain);
QX_EXPORT void qx_set_voice_presence(qx_handle engine, int index, float presence);
QX_EXPORT void qx_set_voice_style(qx_handle engine, int index, int style);
QX_EXPORT void qx_set_voice_echo_beat(qx_handle engine, double seconds);
QX_EXPORT void qx_set_voice_reverb(qx_handle engine, float send);
// on != 0: every take plays at the song's tempo with the pitch it was sung at
// (time-stretched ahead of time on a worker thread; until a take's stretched
// audio is ready it plays resampled). 0 (the default): takes are resampled,
// so their pitch moves with the playback tempo.
QX_EXPORT void qx_set_voice_keep_pitch(qx_handle engine, int on);

// audio files
QX_EXPORT int qx_decode(const char* source, const char* destination, int rate);
QX_EXPORT int qx_waveform(const char* path, int valuesPerSecond, float* out, int capacity);
QX_EXPORT int qx_encode_mp3(const char* source, const char* destination, int bitRate, const char* libraryPath);

// transcription
QX_EXPORT int qx_transcribe(const char* model, const float* samples, int count, const char* language, char** out);
QX_EXPORT int qx_transcribe_progress(void);
QX_EXPORT void qx_transcribe_cancel(void);
QX_EXPORT int qx_performance_cores(void);

// project signatures and container blocks
QX_EXPORT int qx_project_keys(const uint8_t* seed, uint8_t* keyPair);
QX_EXPORT int qx_project_sign(const uint8_t* secretKey, const uint8_t* message, int length, uint8_t* signature);
QX_EXPORT int qx_project_verify(const uint8_t* publicKey, const uint8_t* message, int length, const uint8_t* signature);
QX_EXPORT int qx_project_verify_root(const uint8_t* message, int length, const uint8_t* signature);
QX_EXPORT long qx_project_container_block(const uint8_t* header, uint64_t index, const uint8_t* input, int length,
                                          int seal, uint8_t* output);

// keychain secrets
QX_EXPORT int qx_secret_set(const char* service, const char* account, const void* bytes, int count);
QX_EXPORT int qx_secret_get(const char* service, const char* account, void* buffer, int capacity);
QX_EXPORT int qx_secret_delete(const char* service, const char* account);

// video writer: an MPEG-4 file of H.264 pictures and a stereo AAC soundtrack
typedef struct qx_video_writer qx_video_writer;
QX_EXPORT qx_video_writer* qx_video_writer_open(const char* path, int width, int height, int fps, int sampleRate);
QX_EXPORT int qx_video_writer_frame(qx_video_writer* writer, const void* pixels, int length, int frameIndex);
QX_EXPORT int qx_video_writer_audio(qx_video_writer* writer, const float* samples, int count);
QX_EXPORT int qx_video_writer_close(qx_video_writer* writer, int finish);

// camera: preview picture (640 x 360 BGRA) and QuickTime recording
typedef struct qx_camera qx_camera;
QX_EXPORT int qx_camera_present(void);
QX_EXPORT int qx_camera_access(void);
QX_EXPORT int qx_camera_request(void);
QX_EXPORT qx_camera* qx_camera_open(int previews);
QX_EXPORT void* qx_camera_preview_layer(qx_camera* camera);
QX_EXPORT int qx_camera_running(qx_camera* camera);
QX_EXPORT long long qx_camera_frame(qx_camera* camera, unsigned char* destination, long long last);
QX_EXPORT int qx_camera_start(qx_camera* camera, const char* path);
QX_EXPORT void qx_camera_hold(qx_camera* camera, int hold);
QX_EXPORT int qx_camera_latest(qx_camera* camera, double* time, long long* nanos);
QX_EXPORT int qx_camera_stop(qx_camera* camera);
QX_EXPORT void qx_camera_close(qx_camera* camera);

QX_EXPORT void qx_free_string(char* text);

// automatic latency calibration, while the engine runs: a short measurement
// signal through the output, found again in the input. Returns 0 when it was
// found, -1 when the output does not run (or no engine), -2 when the
// microphone cannot start, -3 while a take records or another calibration
// runs, -4 when the signal was not heard clearly (no loopback, too much
// noise, measurements that do not agree), -5 when the input stalled. On
// success *roundTripMs is the whole path out and back, *offsetMs the value to
// pass to qx_set_latency_offset and *confidence (0..1) how clearly the signal
// was heard; on failure the first two are NaN and the confidence is what was
// heard, if anything. Any pointer may be null. The latency offset itself is never changed.
QX_EXPORT int qx_calibrate_latency(qx_handle engine, double* roundTripMs, double* offsetMs, double* confidence);

// what went wrong on the way to the listener, in this order: output dropouts
// since the engine was made (underruns the sound server reported, or that
// showed as a forward jump of the output stamps), render calls that ended
// after their first frame was due, the render calls' CPU time as a share of
// the time their buffer lasts (median, then maximum, over the last 5 s), and
// the output buffer in milliseconds (0 while the output is stopped). Writes at
// most `max` values into `out`; returns how many it wrote, -1 without an engine.
QX_EXPORT int qx_audio_stats(qx_handle engine, double* out, int max);

#ifdef __cplusplus
}
#endif
