// Automatic latency calibration on real device paths: the private PulseAudio
// loopback (a null sink whose monitor is the microphone), a path without a
// loopback, and null audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "engine/engine.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

namespace {

// How closely the measured round trip matches the stamps' latencies, and how
// many of the four runs must answer. On a busy machine the server's timing
// can jump while a measurement is under way often enough that a calibration
// finds no two clean measurements: it then answers "not found" although it
// heard the signal clearly. Under ThreadSanitizer the client runs several
// times slower, the server's queue for the stream, which the latencies
// follow, moves further between the signal and the figures read after it,
// and the timing jumps more often; that run checks the hand-offs.
#if defined(__SANITIZE_THREAD__)
constexpr double kStampsToleranceMs = 4.0;
constexpr int kMinAnswered = 1;
#else
constexpr double kStampsToleranceMs = 2.0;
constexpr int kMinAnswered = 3;
#endif

struct Calibration {
    int code;
    double roundTrip, offset, confidence;
    double stamps;  // output + input latency as the stamps report them right after the run
};

Calibration calibrate(qx_handle h) {
    Calibration c{};
    c.code = qx_calibrate_latency(h, &c.roundTrip, &c.offset, &c.confidence);
    c.stamps = qx_output_latency(h) + qx_input_latency(h);
    std::printf("calibration %d: round trip %.2f ms, offset %.2f ms, confidence %.3f; latencies out %.2f in %.2f ms\n",
                c.code, c.roundTrip, c.offset, c.confidence, qx_output_latency(h), qx_input_latency(h));
    return c;
}

double offsetOf(qx_handle h) {
    return std::chrono::duration<double, std::milli>(quavora::liveEngine(h)->transport().latencyOffset()).count();
}

TEST(LatencyCalibrationPulse, RepeatRunsOnTheLoopbackAgreeAndMatchTheStamps) {
    qxtest::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    qxtest::ScopedEnv realDevices("QUAVORA_NULL_AUDIO", nullptr);
    qx_handle h = qx_create(48000);
    ASSERT_EQ(qx_start(h), 1);
    qx_set_latency_offset(h, 33.0);

    // The microphone off (the calibration starts it for itself) and then on.
    std::vector<Calibration> runs;
    runs.push_back(calibrate(h));
    EXPECT_EQ(qx_mic_start(h), 1);
    for (int i = 0; i < 3; ++i) runs.push_back(calibrate(h));
    double lo = 1e9, hi = -1e9;
    int answered = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Calibration& c = runs[i];
        if (c.code == -4) {
            EXPECT_GT(c.confidence, 0.3) << "heard clearly, only the timing moved";
            continue;
        }
        ASSERT_EQ(c.code, 0);
        ++answered;
        EXPECT_GT(c.confidence, 0.3);
        lo = std::min(lo, c.offset);
        hi = std::max(hi, c.offset);
        // The stamps' own latencies at the time account for the whole
        // measured path (they move a little between runs as the server's
        // queue does, so each run is compared with its own). The first run's
        // microphone is off again when they are read, so its input latency
        // then reads 0 whatever it was (a monitor's is a few milliseconds
        // below 0 once the sink holds a longer queue): that run is checked by
        // agreeing with the others.
        if (i > 0) {
            EXPECT_NEAR(c.roundTrip, c.stamps, kStampsToleranceMs);
        }
    }
    EXPECT_GE(answered, kMinAnswered);
    if (answered > 0) {
        EXPECT_LT(hi - lo, 1.0) << "repeat runs agree within 1 ms";
    }
    EXPECT_EQ(offsetOf(h), 33.0) << "the offset is the caller's to store";
    qx_destroy(h);
}

TEST(LatencyCalibrationPulse, RefusedWithoutALoopbackAndWhileRecording) {
    qxtest::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    qxtest::ScopedEnv realDevices("QUAVORA_NULL_AUDIO", nullptr);
    qx_handle h = qx_create(48000);
    // The output plays into the second sink; the microphone hears the first one.
    qx_set_output_device(h, qxtest::PulseServer::kSink2);
    qx_set_input_device(h, qxtest::PulseServer::kMonitor);
    ASSERT_EQ(qx_start(h), 1);
    qx_set_latency_offset(h, -12.5);
    const Calibration c = calibrate(h);
    EXPECT_EQ(c.code, -4);
    EXPECT_TRUE(std::isnan(c.offset));
    EXPECT_LT(c.confidence, 0.1);
    EXPECT_EQ(offsetOf(h), -12.5);

    ASSERT_EQ(qx_mic_start(h), 1);
    qx_record_start(h);
    EXPECT_EQ(calibrate(h).code, -3) << "the signal would go into the take";
    qx_record_stop(h);
    qx_destroy(h);
}

TEST(LatencyCalibrationPulse, NullAudioHearsNothing) {
    qxtest::ScopedEnv nullAudio("QUAVORA_NULL_AUDIO", "1");
    qx_handle h = qx_create(48000);
    ASSERT_EQ(qx_start(h), 1);
    qx_set_latency_offset(h, 40.0);
    const Calibration c = calibrate(h);
    EXPECT_EQ(c.code, -4);
    EXPECT_TRUE(std::isnan(c.offset));
    EXPECT_EQ(offsetOf(h), 40.0);
    qx_destroy(h);
}

}  // namespace
