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
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/qx.h"

namespace qxtest {

struct TimingRoadOptions {
    int sampleRate = 48000;
    bool calibrate = false;     // run the automatic calibration first and apply its offset
    double phaseSeconds = 2.5;  // wall time spent in each stage
    // Where the last take was realigned (take seconds), for callers that see
    // the engine's insides; without it no window counts as spanning one.
    std::function<std::vector<double>(qx_handle)> takeSplices;
};

// One stage of the road and what was measured in it.
struct StageTiming {
    std::string name;
    double tempo = 1.0;
    double semitones = 0.0;
    int readings = 0;             // settled voiced readings used
    int dropped = 0;              // settled voiced readings more than 250 ms off (none in a working engine)
    int expected = 0;             // settled readings on the glide's measured parts, voiced or not
    double medianErrorMs = 0.0;   // song-time error of the readings (positive: labelled late)
    double worstErrorMs = 0.0;    // the largest error of a single reading (absolute)
    double worstAtSongSeconds = 0.0;  // the song second that reading is labelled with
    int nearHoles = 0;            // readings whose window held a hole the server played (an underrun)
    double worstClearMs = 0.0;    // the largest error of a reading clear of such holes
};

struct SegmentTiming {
    double takeSeconds, songSeconds, tempo, semitones;
    int windows = 0;            // voiced take windows used
    int dropped = 0;            // voiced take windows more than 250 ms off
    double medianErrorMs = 0.0; // song-time error of the segment's windows
    double worstErrorMs = 0.0;  // the largest error of a single window (absolute)
    double worstAtTakeSeconds = 0.0;  // the take second that window is centred on
    int splices = 0;                  // realignments of the take inside the segment
    int holes = 0;                    // moments the server played nothing (underruns) inside it
    double worstClearMs = 0.0;        // the largest error of a window that holds neither
};

struct TimingRoadResult {
    bool ok = false;
    std::string error;
    int calibrationCode = 1;  // 1: not run
    double calibrationMs = 0.0;   // how long the calibration took
    double roundTripMs = 0.0, offsetMs = 0.0, confidence = 0.0;
    double latenciesAtCalibrationMs = 0.0;  // output + input latency read right after the calibration
    double outputLatencyMs = 0.0, inputLatencyMs = 0.0;
    std::vector<StageTiming> stages;
    std::vector<SegmentTiming> segments;
    int transportChanges = 0;  // record start with play, then every change while recording
    double takeSeconds = 0.0;
};

// The flows a singer uses, each ending in the stage that is measured.
enum class Flow {
    kSetBeforePlay,       // tempo or transposition chosen while stopped, then play from the start
    kChangeWhilePlaying,  // play at normal tempo and pitch, then change them
    kSeekWhilePlaying,    // chosen before play, then a seek while playing
    kPauseResume,         // chosen before play, then pause and play again
    kPlayAfterEnd,        // chosen before play, the song plays to its end, then from the start again
    kGainRamp,            // chosen before play, then a transposition change while playing (one
                          // semitone more); gains ramped every 2 ms through each start and change
                          // (the priming), steady while a stage is measured
    kUnderrun,            // chosen before play, then the whole process held up for kUnderrunHoldMs
                          // while playing, longer than the server's queue lasts: it runs dry
};
constexpr int kUnderrunHoldMs = 100;
const char* flowName(Flow flow);

struct FlowResult {
    bool ok = false;
    std::string error;
    Flow flow = Flow::kSetBeforePlay;
    double tempo = 1.0, semitones = 0.0;
    std::vector<StageTiming> stages;       // the last one after the flow's last step
    std::vector<SegmentTiming> segments;   // the take's segments
    double takeSeconds = 0.0;
    double holdMs = 0.0;      // longest wait from a play, seek or resume request until the position moved
    bool changeHeard = false; // the take's last segment carries the settings asked for last
    int transportChanges = 0; // record start with play, then every change while recording
    int dropouts = 0, lateCalls = 0;  // what the engine counted over the flow
    // Stalls of the machine over the flow (a real-time thread of this process
    // woke more than 5 ms late): the song position polled then, and how late.
    std::vector<std::pair<double, double>> stalls;
};

// One flow on a fresh engine over the current audio server (the caller
// provides the loopback), without calibration; `track` is from writeGlideSong.
FlowResult runFlow(const std::string& track, Flow flow, double tempo, double semitones, const TimingRoadOptions& options);

// The song as a decoded-audio cache file of `seconds` seconds.
bool writeGlideSong(const std::string& path, double seconds, int sampleRate);

// The song-time error of pitch readings of the glide: reading i is `midi[i]`
// (NAN: unvoiced) labelled with song second `song[i]`. Readings near the
// glide's turns are not used; `dropped` counts those more than 250 ms off.
struct GlideTiming {
    int readings = 0, dropped = 0;
    double medianErrorMs = 0.0, worstErrorMs = 0.0;
};
GlideTiming glideTiming(const std::vector<double>& song, const std::vector<double>& midi);

// Runs the road on a fresh engine over the current audio server (the caller
// provides the loopback): start, microphone on, optionally calibrate, then
// play with a take recording through pause, seek, tempo 1.25 and a
// transposition of +2, and measure. `track` is a file from writeGlideSong.
TimingRoadResult runTimingRoad(const std::string& track, const TimingRoadOptions& options);

}  // namespace qxtest
