// What the singer heard, to the millisecond, on the private PulseAudio
// loopback: readings and take segments land on the song time at which the
// sound was heard, with no calibration and after the automatic calibration,
// through play, pause, seek, a tempo change and a transposition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/pulse_server.h"
#include "support/test_util.h"
#include "support/timing_road.h"

namespace {

void print(const qxtest::TimingRoadResult& r) {
    if (r.calibrationCode != 1) {
        std::printf("calibration %d in %.0f ms: round trip %.2f ms, offset %.2f ms, confidence %.3f\n",
                    r.calibrationCode, r.calibrationMs, r.roundTripMs, r.offsetMs, r.confidence);
    }
    std::printf("latencies: output %.2f ms, input %.2f ms\n", r.outputLatencyMs, r.inputLatencyMs);
    for (const auto& s : r.stages) {
        std::printf("  %-14s readings %3d: median error %+6.2f ms, worst %5.2f ms\n", s.name.c_str(), s.readings,
                    s.medianErrorMs, s.worstErrorMs);
    }
    std::printf("take %.2f s in %zu segments for %d transport changes:\n", r.takeSeconds, r.segments.size(),
                r.transportChanges);
    for (const auto& s : r.segments) {
        std::printf("  take %7.3f s -> song %7.3f s, tempo %.2f, %+.0f st: %3d windows, median error %+6.2f ms\n",
                    s.takeSeconds, s.songSeconds, s.tempo, s.semitones, s.windows, s.medianErrorMs);
    }
}

// Tolerances: 5 ms of song time for the median of each stage and segment
// (what the singer would notice is far above that); a loaded two-core
// machine delays the analysis thread but not the stamps that place readings.
void check(const qxtest::TimingRoadResult& r) {
    ASSERT_TRUE(r.ok) << r.error;
    for (const auto& s : r.stages) {
        EXPECT_GE(s.readings, 15) << s.name;
        EXPECT_LT(std::fabs(s.medianErrorMs), 5.0) << s.name;
    }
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
    }
    EXPECT_GE(measured, r.transportChanges - 1);
}

TEST(TimingRoad, ReadingsAndTakeLandOnWhatWasHeard) {
    // QX_ROAD_SERVER names another loopback server to drive instead of a
    // private PulseAudio (scripts/pipewire_loopback.sh makes one on PipeWire).
    const char* other = std::getenv("QX_ROAD_SERVER");
    std::unique_ptr<qxtest::PulseServer> pulse;
    std::unique_ptr<qxtest::ScopedEnv> server;
    if (other != nullptr && *other != '\0') {
        server = std::make_unique<qxtest::ScopedEnv>("PULSE_SERVER", other);
    } else {
        pulse = std::make_unique<qxtest::PulseServer>();
        ASSERT_TRUE(pulse->ok()) << pulse->error();
    }
    qxtest::ScopedEnv realDevices("QUAVORA_NULL_AUDIO", nullptr);
    qxtest::TempDir dir("timing-road");
    const std::string track = dir.file("glide.qpcm");
    ASSERT_TRUE(qxtest::writeGlideSong(track, 40.0, 48000));

    qxtest::TimingRoadOptions options;
    std::printf("-- no calibration\n");
    const qxtest::TimingRoadResult plain = qxtest::runTimingRoad(track, options);
    print(plain);
    check(plain);

    std::printf("-- after automatic calibration\n");
    options.calibrate = true;
    const qxtest::TimingRoadResult calibrated = qxtest::runTimingRoad(track, options);
    print(calibrated);
    ASSERT_EQ(calibrated.calibrationCode, 0);
    check(calibrated);
    // The round trip found agrees with the latencies the stamps count.
    EXPECT_NEAR(calibrated.roundTripMs, calibrated.outputLatencyMs + calibrated.inputLatencyMs, 2.0);
}

}  // namespace
