// The device backend under null audio (QUAVORA_NULL_AUDIO=1): miniaudio's
// null devices run the callbacks at real-time pace without hardware.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/qx.h"
#include "devices/device_test_util.h"
#include "engine/engine.h"

using quavora::Engine;
using qxtest::waitFor;

namespace {

TEST(NullAudio, ListsOnlyTheNullDevices) {
    EXPECT_EQ(qxtest::plainText([](char* b, int c) { return qx_list_devices(0, b, c); }),
              "0\tNULL Playback Device\t1\n");
    EXPECT_EQ(qxtest::plainText([](char* b, int c) { return qx_list_devices(1, b, c); }),
              "0\tNULL Capture Device\t1\n");
    // The default input is the preferred microphone when nothing says otherwise.
    EXPECT_EQ(qxtest::plainText([](char* b, int c) { return qx_preferred_microphone(b, c); }), "0");
}

// Every text function answers the full length and writes only when the text
// and its terminating zero fit.
TEST(NullAudio, TextFunctionsCopyOnlyWhenTheTextFits) {
    qx_handle h = qx_create(48000);
    ASSERT_EQ(qx_start(h), 1);
    struct Fn {
        const char* name;
        std::function<int(char*, int)> call;
        std::string expected;
    };
    const Fn fns[] = {
        {"qx_list_devices", [](char* b, int c) { return qx_list_devices(0, b, c); }, "0\tNULL Playback Device\t1\n"},
        {"qx_preferred_microphone", [](char* b, int c) { return qx_preferred_microphone(b, c); }, "0"},
        {"qx_active_device", [h](char* b, int c) { return qx_active_device(h, 0, b, c); }, "0"},
    };
    for (const Fn& fn : fns) {
        const int length = static_cast<int>(fn.expected.size());
        EXPECT_EQ(fn.call(nullptr, 1000), length) << fn.name << ": null buffer";
        for (int capacity : {-1, 0, 1, length - 1, length}) {
            std::vector<char> buffer(64, 'x');
            EXPECT_EQ(fn.call(buffer.data(), capacity), length) << fn.name << " capacity " << capacity;
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(64, 'x'))
                << fn.name << ": buffer touched with capacity " << capacity;
        }
        std::vector<char> buffer(64, 'x');
        ASSERT_EQ(fn.call(buffer.data(), length + 1), length) << fn.name;
        EXPECT_EQ(std::string(buffer.data()), fn.expected) << fn.name;
        EXPECT_EQ(buffer[static_cast<size_t>(length) + 1], 'x') << fn.name << ": wrote past the terminating zero";
    }
    qx_destroy(h);
}

// The stamp says when the buffer's first frame is heard: callback time plus
// the device latency plus the user's output delay.
TEST(NullAudio, OutputStampIsCallbackTimePlusLatencyAndDelay) {
    Engine e(48000);
    const double delayMs = 750.0;
    e.transport().setOutputDelayMs(delayMs);
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(waitFor([&] { return e.transport().outputStamp().frame.value() >= 0; }));
    const double latencyMs = e.outputLatencyMs();  // device latency + delay
    EXPECT_GT(latencyMs, delayMs) << "a running output has a device latency";

    // Between two observed callbacks: the next stamp belongs to a callback
    // that ran after `before` and before `after`.
    const int64_t frame = e.transport().outputStamp().frame.value();
    const int64_t before = Engine::nowNanos();
    ASSERT_TRUE(waitFor([&] { return e.transport().outputStamp().frame.value() != frame; }));
    const quavora::OutputStamp stamp = e.transport().outputStamp();
    const int64_t stampFrame = stamp.frame.value();
    const int64_t stampNanos = quavora::nanosOf(stamp.time);
    const int64_t after = Engine::nowNanos();
    e.stop();

    const auto device = static_cast<int64_t>((latencyMs - delayMs) * 1e6);
    const auto delay = static_cast<int64_t>(delayMs * 1e6);
    const int64_t callbackTime = stampNanos - device - delay;
    EXPECT_GT(callbackTime, before);
    EXPECT_LE(callbackTime, after);
    // The frame is the output frame count when the callback began.
    EXPECT_GT(stampFrame, frame);
    EXPECT_EQ((stampFrame - frame) % 480, 0) << "stamp frames move by whole 10 ms buffers";
}

// The capture stamp says when the buffer's first frame reached the
// microphone: callback time minus the input latency minus the buffer length.
TEST(NullAudio, CaptureStampPrecedesCallbackByLatencyAndBuffer) {
    Engine e(48000);
    EXPECT_EQ(e.capture().captureStamp().frame.value(), -1);
    ASSERT_TRUE(qxtest::startInput(e));
    ASSERT_TRUE(waitFor([&] { return e.capture().captureStamp().frame.value() >= 0; })) << "no input callback";
    const double latencyMs = e.inputLatencyMs();
    EXPECT_GT(latencyMs, 0.0);

    const int64_t seen = quavora::nanosOf(e.capture().captureStamp().time);
    const int64_t before = Engine::nowNanos();
    ASSERT_TRUE(waitFor([&] { return quavora::nanosOf(e.capture().captureStamp().time) != seen; }));
    const int64_t stamp = quavora::nanosOf(e.capture().captureStamp().time);
    const int64_t after = Engine::nowNanos();
    qxtest::stopInput(e);

    // The stamp's frame is the capture count before the buffer was added.
    EXPECT_GE(e.capture().captureStamp().frame.value(), 0);
    EXPECT_LE(e.capture().captureStamp().frame.value(), e.capture().capturedFrames().value());
    const int64_t heardBeforeCallback = stamp + static_cast<int64_t>(latencyMs * 1e6);
    // The buffer part: at least one 10 ms buffer (480 frames at 48 kHz), at
    // most a few of them.
    EXPECT_LE(heardBeforeCallback + 10000000, after);
    EXPECT_GT(heardBeforeCallback + 100000000, before);
}

TEST(NullAudio, LatencyIsZeroForAStoppedDirection) {
    Engine e(48000);
    e.transport().setOutputDelayMs(12.5);
    EXPECT_EQ(e.outputLatencyMs(), 12.5) << "a stopped output counts the delay alone";
    EXPECT_EQ(e.inputLatencyMs(), 0.0);

    ASSERT_TRUE(e.start());
    ASSERT_TRUE(qxtest::startInput(e));
    // Null devices have no platform latency: the buffer part only, 10 ms
    // periods, a few of them.
    const double out = e.outputLatencyMs() - 12.5;
    const double in = e.inputLatencyMs();
    EXPECT_GE(out, 10.0);
    EXPECT_LE(out, 100.0);
    EXPECT_GE(in, 10.0);
    EXPECT_LE(in, 100.0);

    qxtest::stopInput(e);
    EXPECT_EQ(e.inputLatencyMs(), 0.0);
    EXPECT_GT(e.outputLatencyMs(), 12.5) << "stopping the input leaves the output running";
    e.stop();
    EXPECT_EQ(e.outputLatencyMs(), 12.5);
    EXPECT_EQ(qx_output_latency(0), 0.0);
}

TEST(NullAudio, UnknownUidsFallBackToTheDefaultDevices) {
    Engine e(48000);
    EXPECT_EQ(e.activeOutputDevice(), "") << "nothing is recorded before a start";
    e.setOutputDevice("no-such-speaker");
    e.setInputDevice("no-such-microphone");
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(qxtest::startInput(e));
    EXPECT_EQ(e.activeOutputDevice(), "0");
    EXPECT_EQ(e.activeInputDevice(), "0");
    ASSERT_TRUE(waitFor([&] { return e.capture().captureStamp().frame.value() >= 0; })) << "the fallback input does not run";

    // Choosing the null device by its UID while running keeps the output going.
    e.setOutputDevice("0");
    const int64_t frames = e.transport().publishedOutputFrames().value();
    EXPECT_TRUE(waitFor([&] { return e.transport().publishedOutputFrames().value() > frames + 4800; }));
    EXPECT_EQ(e.activeOutputDevice(), "0");
    e.stop();
    // The active UIDs outlive the stop.
    EXPECT_EQ(e.activeOutputDevice(), "0");
}

}  // namespace
