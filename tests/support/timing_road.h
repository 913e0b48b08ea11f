// The timing road: how exactly readings and takes land on the song time the
// singer heard, measured end to end on a live device path.
//
// The song is a voice-like tone gliding up an octave in 2 s and down again in
// 2 s, over and over (6 semitones per second). Heard through a loopback, every
// pitch reading names the song time it belongs to twice: by its song seconds,
// and by its pitch, which the glide reaches at exactly one song time near
// there. Their difference is the reading's timing error (1 cent = 1.7 ms of
// song), and the same holds for every window of a recorded take mapped
// through its segments. Errors on the rising and the falling halves are
// averaged, which cancels what the pitch detector itself adds to a glide.
//
// Used by the road test and the latency benchmark, through the plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/qx.h"

namespace qxtest {

struct TimingRoadOptions {
    int sampleRate = 48000;
    bool calibrate = false;     // run the automatic calibration first and apply its offset
    double phaseSeconds = 2.5;  // wall time spent in each stage
};

// One stage of the road and what was measured in it.
struct StageTiming {
    std::string name;
    double tempo = 1.0;
    double semitones = 0.0;
    int readings = 0;             // settled voiced readings used
    double medianErrorMs = 0.0;   // song-time error of the readings (positive: labelled late)
    double worstErrorMs = 0.0;    // the largest error of a single reading (absolute)
};

struct SegmentTiming {
    double takeSeconds, songSeconds, tempo, semitones;
    int windows = 0;            // voiced take windows used
    double medianErrorMs = 0.0; // song-time error of the segment's windows
};

struct TimingRoadResult {
    bool ok = false;
    std::string error;
    int calibrationCode = 1;  // 1: not run
    double calibrationMs = 0.0;   // how long the calibration took
    double roundTripMs = 0.0, offsetMs = 0.0, confidence = 0.0;
    double outputLatencyMs = 0.0, inputLatencyMs = 0.0;
    std::vector<StageTiming> stages;
    std::vector<SegmentTiming> segments;
    int transportChanges = 0;  // record start with play, then every change while recording
    double takeSeconds = 0.0;
};

// The song as a decoded-audio cache file of `seconds` seconds.
bool writeGlideSong(const std::string& path, double seconds, int sampleRate);

// Runs the road on a fresh engine over the current audio server (the caller
// provides the loopback): start, microphone on, optionally calibrate, then
// play with a take recording through pause, seek, tempo 1.25 and a
// transposition of +2, and measure. `track` is a file from writeGlideSong.
TimingRoadResult runTimingRoad(const std::string& track, const TimingRoadOptions& options);

}  // namespace qxtest
