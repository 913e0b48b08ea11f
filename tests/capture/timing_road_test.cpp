// What the singer heard, to the millisecond, on the private PulseAudio
// loopback: readings and take segments land on the song time at which the
// sound was heard, with no calibration and after the automatic calibration,
// through play, pause, seek, a tempo change and a transposition.
#include "support/timing_road.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/engine_record.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

namespace {

// The flow table's limits. A start from a stop used to land 65 to 92 ms
// late and a gain ramp held the song for good. On a quiet machine every
// flow's medians land within about 1 ms; CI machines are shared, so the
// medians are held to the road's 5 ms and single readings are printed, not
// checked: on a loaded two-core machine the device path itself jumps now and
// then. The hold limit leaves room for a worker delayed on such a machine
// (priming takes a few ms).
constexpr double kFlowMedianMs = 5.0;
constexpr double kHoldMs = 400.0;
// After an underrun the server used to resume later than the stamps given to
// the audio written meanwhile, placing the readings and take windows after it
// 50-95 ms off. The loopback's capture itself wanders a few ms for a moment
// after the process was held up.
constexpr double kUnderrunWorstMs = 15.0;

void print(const qxtest::TimingRoadResult& r) {
    if (r.calibrationCode != 1) {
        std::printf("calibration %d in %.0f ms: round trip %.2f ms, offset %.2f ms, confidence %.3f\n",
                    r.calibrationCode, r.calibrationMs, r.roundTripMs, r.offsetMs, r.confidence);
    }
    std::printf("latencies: output %.2f ms, input %.2f ms\n", r.outputLatencyMs, r.inputLatencyMs);
    for (const auto& s : r.stages) {
        std::printf("  %-14s readings %3d of %3d (%d dropped): median error %+6.2f ms, worst %5.2f ms\n", s.name.c_str(),
                    s.readings, s.expected, s.dropped, s.medianErrorMs, s.worstErrorMs);
    }
    std::printf("take %.2f s in %zu segments for %d transport changes:\n", r.takeSeconds, r.segments.size(),
                r.transportChanges);
    for (const auto& s : r.segments) {
        std::printf("  take %7.3f s -> song %7.3f s, tempo %.2f, %+.0f st: %3d windows, median error %+6.2f ms\n",
                    s.takeSeconds, s.songSeconds, s.tempo, s.semitones, s.windows, s.medianErrorMs);
    }
}

// A stage keeps at least half of its settled readings (a reading the detector finds
// no pitch in is missing, one more than 250 ms off is a fault) and lands them
// within `medianMs`.
void checkStage(const qxtest::StageTiming& s, double medianMs = 5.0, int droppedAllowed = 0) {
    EXPECT_LE(s.dropped, droppedAllowed) << s.name << ": readings more than 250 ms off";
    EXPECT_GE(s.readings, 15) << s.name;
    EXPECT_GE(s.readings, 0.5 * s.expected) << s.name << ": readings missing";
    EXPECT_LT(std::fabs(s.medianErrorMs), medianMs) << s.name;
}

// Tolerances: 5 ms of song time for the median of each stage and segment
// (what the singer would notice is far above that); a loaded two-core
// machine delays the analysis thread but not the stamps that place readings.
void check(const qxtest::TimingRoadResult& r, int droppedAllowed = 0) {
    ASSERT_TRUE(r.ok) << r.error;
    for (const auto& s : r.stages) checkStage(s, 5.0, droppedAllowed);
    // At most one segment per transport change; a loaded machine may stall
    // the song clock itself once (a stretcher restart held in silence for
    // longer than the bridge), which rightly starts one more.
    EXPECT_LE(static_cast<int>(r.segments.size()), r.transportChanges + 1) << "at most one segment per transport change";
    int measured = 0;
    for (const auto& s : r.segments) {
        // A short segment holds too little of the glide to measure.
        if (s.windows < 20 || std::isnan(s.medianErrorMs)) continue;
        ++measured;
        EXPECT_LT(std::fabs(s.medianErrorMs), 5.0) << "segment at take " << s.takeSeconds << " s";
        EXPECT_LE(s.dropped, droppedAllowed)
            << "take windows more than 250 ms off in the segment at take " << s.takeSeconds << " s";
    }
    EXPECT_GE(measured, r.transportChanges - 1);
}

// The loopback a road drives: the server QX_ROAD_SERVER names (another
// loopback, e.g. scripts/pipewire_loopback.sh's on PipeWire), else a private
// PulseAudio; real devices either way.
class RoadServer {
public:
    RoadServer() {
        const char* other = std::getenv("QX_ROAD_SERVER");
        if (other != nullptr && *other != '\0') {
            server_ = std::make_unique<qxtest::ScopedEnv>("PULSE_SERVER", other);
        } else {
            pulse_ = std::make_unique<qxtest::PulseServer>();
        }
    }
    bool ok() const { return pulse_ == nullptr || pulse_->ok(); }
    // Readings per stage that a dropout of the server itself may throw off,
    // as the environment says for another server.
    int glitchesAllowed() const { return envInt("QX_ROAD_SERVER_GLITCHES"); }
    std::string error() const { return pulse_ != nullptr ? pulse_->error() : std::string(); }

private:
    static int envInt(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::atoi(value) : 0;
    }
    std::unique_ptr<qxtest::PulseServer> pulse_;
    std::unique_ptr<qxtest::ScopedEnv> server_;
    qxtest::ScopedEnv realDevices_{"QUAVORA_NULL_AUDIO", nullptr};
};

TEST(TimingRoad, ReadingsAndTakeLandOnWhatWasHeard) {
    RoadServer road;
    ASSERT_TRUE(road.ok()) << road.error();
    qxtest::TempDir dir("timing-road");
    const std::string track = dir.file("glide.qpcm");
    ASSERT_TRUE(qxtest::writeGlideSong(track, 40.0, 48000));

    qxtest::TimingRoadOptions options;
    std::printf("-- no calibration\n");
    const qxtest::TimingRoadResult plain = qxtest::runTimingRoad(track, options);
    print(plain);
    check(plain, road.glitchesAllowed());

    std::printf("-- after automatic calibration\n");
    options.calibrate = true;
    const qxtest::TimingRoadResult calibrated = qxtest::runTimingRoad(track, options);
    print(calibrated);
    ASSERT_EQ(calibrated.calibrationCode, 0);
    check(calibrated, road.glitchesAllowed());
    // The round trip found agrees with the latencies the stamps count when it
    // was measured (read at the road's end, they have moved with the server's
    // queue by up to 2 ms).
    EXPECT_NEAR(calibrated.roundTripMs, calibrated.latenciesAtCalibrationMs, 2.0);
}

// Flows measure 2 s stages and know where the take was realigned.
qxtest::TimingRoadOptions flowOptions() {
    qxtest::TimingRoadOptions options;
    options.phaseSeconds = 2.0;
    options.takeSplices = [](qx_handle h) { return quavora::liveEngine(h)->capture().takeSplices(); };
    return options;
}

// One line of the flow table: the hold, the last stage's readings and each
// measured take segment (median and worst error), and what was counted.
void printFlow(const qxtest::FlowResult& r) {
    const qxtest::StageTiming& last = r.stages.back();
    std::printf("%-22s %.2f/%+.0f  hold %6.1f ms  %3d/%3d (%d off) %+5.2f/%5.2f ms ", qxtest::flowName(r.flow), r.tempo,
                r.semitones, r.holdMs, last.readings, last.expected, last.dropped, last.medianErrorMs,
                last.worstErrorMs);
    if (last.worstErrorMs > 3.0) std::printf("(at song %.2f s) ", last.worstAtSongSeconds);
    for (const auto& s : r.segments) {
        if (s.windows < 20 || std::isnan(s.medianErrorMs)) continue;
        std::printf(" [%.2f/%+.0f %+5.2f/%5.2f", s.tempo, s.semitones, s.medianErrorMs, s.worstErrorMs);
        if (s.worstErrorMs > 3.0) std::printf(" at take %.2f s", s.worstAtTakeSeconds);
        if (s.splices > 0 || s.holes > 0) {
            std::printf(", %d realigned, %d holes, %.2f clear of them", s.splices, s.holes, s.worstClearMs);
        }
        std::printf("]");
    }
    if (r.dropouts > 0 || r.lateCalls > 0) std::printf(" dropouts %d, late calls %d", r.dropouts, r.lateCalls);
    if (last.nearHoles > 0) {
        std::printf(" (%d readings across holes; %.2f clear of them)", last.nearHoles, last.worstClearMs);
    }
    // The machine's own stalls, to tell them from the engine's faults.
    if (!r.stalls.empty()) {
        std::printf(" stalls (ms at song s):");
        for (size_t i = 0; i < r.stalls.size() && i < 8; ++i)
            std::printf(" %.1f@%.2f", r.stalls[i].second, r.stalls[i].first);
    }
    std::printf("\n");
}

// Every flow a singer uses, at each practice setting, on the loopback without
// calibration: the readings after the flow's last step and every measurable
// take segment land on the song time of the sound, the song is held no longer
// than priming takes, and a change asked for is what the take last carries.
TEST(TimingRoad, EveryFlowLandsOnWhatWasHeard) {
    RoadServer road;
    ASSERT_TRUE(road.ok()) << road.error();
    qxtest::TempDir dir("timing-flows");
    const std::string track = dir.file("glide.qpcm");
    ASSERT_TRUE(qxtest::writeGlideSong(track, 40.0, 48000));
    const qxtest::TimingRoadOptions options = flowOptions();
    using qxtest::Flow;
    const Flow flows[] = {Flow::kSetBeforePlay, Flow::kChangeWhilePlaying, Flow::kSeekWhilePlaying,
                          Flow::kPauseResume,   Flow::kPlayAfterEnd,       Flow::kGainRamp};
    struct Setting { double tempo, semitones; };
    const Setting settings[] = {{0.8, 0.0}, {1.25, 0.0}, {1.5, 0.0}, {1.0, 2.0}};
    std::printf("%-22s %-10s %-14s %-22s %-26s %s\n", "flow", "setting", "hold", "readings (median/worst)",
                "take segments (median/worst)", "");
    for (const Flow flow : flows) {
        for (const Setting& set : settings) {
            const qxtest::FlowResult r = qxtest::runFlow(track, flow, set.tempo, set.semitones, options);
            ASSERT_TRUE(r.ok) << r.error;
            printFlow(r);
            const std::string what = std::string(qxtest::flowName(flow)) + " at tempo " + std::to_string(set.tempo) +
                                     ", " + std::to_string(set.semitones) + " st";
            SCOPED_TRACE(what);
            for (const auto& s : r.stages) checkStage(s, kFlowMedianMs);
            EXPECT_TRUE(r.changeHeard) << "the settings asked for last are not what the take carries";
            EXPECT_LT(r.holdMs, kHoldMs) << "the song was held longer than priming takes";
            EXPECT_LE(static_cast<int>(r.segments.size()), r.transportChanges + 1);
            int measured = 0;
            for (const auto& s : r.segments) {
                EXPECT_EQ(s.dropped, 0) << "take windows more than 250 ms off, segment at take " << s.takeSeconds << " s";
                // A segment shorter than a rise and a fall of the glide is not measured.
                if (s.windows < 20 || std::isnan(s.medianErrorMs)) continue;
                ++measured;
                EXPECT_LT(std::fabs(s.medianErrorMs), kFlowMedianMs) << "segment at take " << s.takeSeconds << " s";
            }
            EXPECT_GE(measured, 1);
        }
    }
}

// The server ran dry while playing (the whole process held up 100 ms, longer
// than its queue lasts): the song keeps its time through the hole, so the
// readings right after it and the take windows clear of it land where the
// sound was heard.
TEST(TimingRoad, AnUnderrunKeepsTheSongOnTime) {
    RoadServer road;
    ASSERT_TRUE(road.ok()) << road.error();
    qxtest::TempDir dir("timing-underrun");
    const std::string track = dir.file("glide.qpcm");
    ASSERT_TRUE(qxtest::writeGlideSong(track, 40.0, 48000));
    const qxtest::FlowResult r = qxtest::runFlow(track, qxtest::Flow::kUnderrun, 1.25, 0.0, flowOptions());
    ASSERT_TRUE(r.ok) << r.error;
    printFlow(r);
    EXPECT_GE(r.dropouts, 1) << "the server did not run dry";
    const qxtest::StageTiming& s = r.stages.back();
    checkStage(s, kFlowMedianMs);
    EXPECT_LT(s.worstClearMs, kUnderrunWorstMs) << "readings after the underrun";
    for (const auto& seg : r.segments) {
        if (seg.windows < 20 || std::isnan(seg.medianErrorMs)) continue;
        EXPECT_LT(std::fabs(seg.medianErrorMs), kFlowMedianMs);
        EXPECT_LT(seg.worstClearMs, kUnderrunWorstMs) << "take windows clear of the hole";
    }
}

}  // namespace
