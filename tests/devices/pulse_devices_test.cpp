// The device backend on a real PulseAudio server (a private one with two null
// sinks, tests/support/pulse_server.h) through miniaudio's PulseAudio backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "devices/device_test_util.h"
#include "engine/engine.h"
#include "render/render_fixture.h"
#include "support/pulse_server.h"

using quavora::Engine;
using qxtest::PulseServer;
using qxtest::waitFor;

namespace {

class Pulse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new PulseServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->ok()) << server->error();
        // Real devices whatever the caller's environment says.
        noNull = std::make_unique<qxtest::ScopedEnv>("QUAVORA_NULL_AUDIO", nullptr);
    }
    void TearDown() override {
        for (const std::string& index : modules) server->pactl("unload-module " + index);
        server->pactl(std::string("set-default-sink ") + PulseServer::kSink);
        server->pactl(std::string("set-default-source ") + PulseServer::kMonitor);
    }

    // Loads a module for this test only; unloaded in TearDown.
    void loadModule(const std::string& args) {
        std::string index = server->pactlOutput("load-module " + args);
        while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
        ASSERT_FALSE(index.empty()) << "pactl load-module " << args;
        modules.push_back(index);
    }

    // Index of this process's first playback (capture false) or record stream, "" if none.
    static std::string ownStream(bool capture) {
        std::istringstream lines(server->pactlOutput(capture ? "list short source-outputs" : "list short sink-inputs"));
        std::string line;
        while (std::getline(lines, line)) {
            const std::string index = line.substr(0, line.find('\t'));
            if (!index.empty()) return index;
        }
        return "";
    }

    static bool onDevice(bool capture, const std::string& device) {
        return waitFor([&] { return server->deviceOfOwnStream(capture) == device; }, std::chrono::seconds(5));
    }

    static PulseServer* server;
    std::unique_ptr<qxtest::ScopedEnv> noNull;
    std::vector<std::string> modules;
};

PulseServer* Pulse::server = nullptr;

std::string listText(int input) {
    return qxtest::plainText([input](char* b, int c) { return qx_list_devices(input, b, c); });
}

TEST_F(Pulse, ListsSinksAndSourcesWithTheirDefaultFlags) {
    EXPECT_EQ(listText(0), std::string("qsink\t") + PulseServer::kSinkName + "\t1\n" + "qsink2\t" +
                               PulseServer::kSink2Name + "\t0\n");
    EXPECT_EQ(listText(1), std::string("qsink.monitor\tMonitor of ") + PulseServer::kSinkName + "\t1\n" +
                               "qsink2.monitor\tMonitor of " + PulseServer::kSink2Name + "\t0\n");
    ASSERT_EQ(server->pactl("set-default-sink qsink2"), 0);
    EXPECT_EQ(listText(0), std::string("qsink\t") + PulseServer::kSinkName + "\t0\n" + "qsink2\t" +
                               PulseServer::kSink2Name + "\t1\n");
}

// Only the exact value "1" selects the null backend.
TEST_F(Pulse, NullAudioOnlyForExactlyOne) {
    const std::string nullList = "0\tNULL Playback Device\t1\n";
    struct Case {
        const char* value;
        bool null;
    } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {"", false}, {"11", false}, {nullptr, false}};
    for (const Case& c : cases) {
        qxtest::ScopedEnv env("QUAVORA_NULL_AUDIO", c.value);
        const std::string text = listText(0);
        const std::string label = c.value ? std::string("\"") + c.value + "\"" : "unset";
        if (c.null) {
            EXPECT_EQ(text, nullList) << label;
        } else {
            EXPECT_EQ(text.rfind("qsink\t", 0), 0u) << label << ": " << text;
        }
        // An engine started under the same value opens the same kind of device.
        Engine e(48000);
        ASSERT_TRUE(e.start()) << label;
        EXPECT_EQ(e.activeOutputDevice(), c.null ? "0" : "qsink") << label;
        e.stop();
    }
}

// A playback stream on an idle null sink used to wait about 2 s for its first
// refill; the fixture's suspended sinks start at once.
TEST_F(Pulse, OutputStartsAtFullPaceOnTheDefaultSink) {
    Engine e(48000);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.start());
    EXPECT_EQ(e.activeOutputDevice(), "qsink");
    EXPECT_TRUE(onDevice(false, "qsink"));
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1500));
    const int64_t frames = e.transport().publishedOutputFrames().value();
    e.stop();
    // A quarter of real time at least: a stalled stream renders 1 buffer (480 frames).
    EXPECT_GE(frames, 12000) << "the playback stream did not start promptly";
}

TEST_F(Pulse, ChosenSinkIsUsedAndSwitchingRestartsAtOnce) {
    Engine e(48000);
    e.setOutputDevice("qsink2");
    ASSERT_TRUE(e.start());
    EXPECT_EQ(e.activeOutputDevice(), "qsink2");
    ASSERT_TRUE(onDevice(false, "qsink2"));
    const std::string first = ownStream(false);
    ASSERT_FALSE(first.empty());

    // The same UID again: the stream is left alone.
    e.setOutputDevice("qsink2");
    EXPECT_EQ(ownStream(false), first) << "setting the same UID restarted the device";

    // Another UID while running: a new stream on the new sink, at once.
    e.setOutputDevice("qsink");
    EXPECT_EQ(e.activeOutputDevice(), "qsink");
    EXPECT_TRUE(onDevice(false, "qsink"));
    const std::string second = ownStream(false);
    EXPECT_NE(second, first);
    const int64_t frames = e.transport().publishedOutputFrames().value();
    EXPECT_TRUE(waitFor([&] { return e.transport().publishedOutputFrames().value() > frames + 9600; })) << "no sound after the switch";

    // Back to the system default.
    ASSERT_EQ(server->pactl("set-default-sink qsink2"), 0);
    e.setOutputDevice("");
    EXPECT_EQ(e.activeOutputDevice(), "qsink2");
    EXPECT_TRUE(onDevice(false, "qsink2"));
    e.stop();
    EXPECT_EQ(ownStream(false), "") << "the stream outlived the stop";

    // A choice made while stopped applies at the next start.
    e.setOutputDevice("qsink");
    EXPECT_EQ(ownStream(false), "");
    ASSERT_TRUE(e.start());
    EXPECT_TRUE(onDevice(false, "qsink"));
    e.stop();
}

TEST_F(Pulse, UnknownInputFallsBackToTheDefaultSourceAndInputsSwitch) {
    Engine e(48000);
    e.setInputDevice("no-such-source");
    ASSERT_TRUE(qxtest::startInput(e));
    EXPECT_EQ(e.activeInputDevice(), "qsink.monitor");
    EXPECT_TRUE(onDevice(true, "qsink.monitor"));
    EXPECT_TRUE(waitFor([&] { return e.capture().captureStamp().frame.value() >= 0; })) << "no input callback";

    e.setInputDevice("qsink2.monitor");
    EXPECT_EQ(e.activeInputDevice(), "qsink2.monitor");
    EXPECT_TRUE(onDevice(true, "qsink2.monitor"));
    const int64_t stamp = quavora::nanosOf(e.capture().captureStamp().time);
    EXPECT_TRUE(waitFor([&] { return quavora::nanosOf(e.capture().captureStamp().time) != stamp; })) << "input stopped after the switch";
    qxtest::stopInput(e);
    EXPECT_EQ(ownStream(true), "");
}

// A stream that follows the default sink is moved by the server when the
// default changes; miniaudio reports that as "rerouted" and the active UID
// follows. A stream opened on a chosen sink stays there.
TEST_F(Pulse, DefaultSinkChangeReroutesOnlyAStreamThatFollowsTheDefault) {
    {
        Engine e(48000);
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(onDevice(false, "qsink"));
        const std::string stream = ownStream(false);
        ASSERT_EQ(server->pactl("set-default-sink qsink2"), 0);
        EXPECT_TRUE(onDevice(false, "qsink2")) << "the server did not move the stream";
        EXPECT_TRUE(waitFor([&] { return e.activeOutputDevice() == "qsink2"; }, std::chrono::seconds(5)))
            << "active UID after the move: " << e.activeOutputDevice();
        EXPECT_EQ(ownStream(false), stream) << "a move is not a restart";
        const int64_t frames = e.transport().publishedOutputFrames().value();
        EXPECT_TRUE(waitFor([&] { return e.transport().publishedOutputFrames().value() > frames + 9600; })) << "no sound after the move";
        e.stop();
    }
    ASSERT_EQ(server->pactl("set-default-sink qsink"), 0);
    {
        Engine e(48000);
        e.setOutputDevice("qsink");
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(onDevice(false, "qsink"));
        ASSERT_EQ(server->pactl("set-default-sink qsink2"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(server->deviceOfOwnStream(false), "qsink");
        EXPECT_EQ(e.activeOutputDevice(), "qsink");
        e.stop();
    }
}

// A sink that goes away ends the streams on it. A stream that follows the
// default is moved to the new default by the server (rerouted). A stream on a
// chosen sink is ended: stop must still return, and revive (which play
// calls) opens the output again, on the default sink.
TEST_F(Pulse, SinkThatGoesAwayWhilePlaying) {
    qxtest::Watchdog watchdog("stop or revive of an ended stream", std::chrono::seconds(60));
    const auto unplug = [](const std::string& sink) {
        std::istringstream lines(server->pactlOutput("list short modules"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("sink_name=" + sink + " ") != std::string::npos) {
                return server->pactl("unload-module " + line.substr(0, line.find('\t'))) == 0;
            }
        }
        return false;
    };
    const auto replug = [](const std::string& sink) {
        // The shell keeps the quotes that the module's argument parser needs.
        return server->pactl("load-module module-null-sink sink_name=" + sink +
                             " \"sink_properties='device.description=\\\"" + PulseServer::kSink2Name +
                             "\\\"'\"") == 0;
    };
    {
        Engine e(48000);
        e.setOutputDevice("qsink2");
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(onDevice(false, "qsink2"));
        ASSERT_TRUE(unplug("qsink2"));
        EXPECT_TRUE(waitFor([] { return ownStream(false).empty(); }, std::chrono::seconds(5)));
        qxtest::revive(e);
        EXPECT_TRUE(onDevice(false, "qsink")) << "revive did not open the output again";
        EXPECT_EQ(e.activeOutputDevice(), "qsink");
        const int64_t frames = e.transport().publishedOutputFrames().value();
        EXPECT_TRUE(waitFor([&] { return e.transport().publishedOutputFrames().value() > frames + 9600; })) << "no sound after revive";
        e.stop();
        ASSERT_TRUE(replug("qsink2"));
    }
    {
        ASSERT_EQ(server->pactl("set-default-sink qsink2"), 0);
        Engine e(48000);
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(onDevice(false, "qsink2"));
        const std::string stream = ownStream(false);
        ASSERT_TRUE(unplug("qsink2"));
        EXPECT_TRUE(onDevice(false, "qsink")) << "the server did not move the stream";
        EXPECT_TRUE(waitFor([&] { return e.activeOutputDevice() == "qsink"; }, std::chrono::seconds(5)));
        EXPECT_EQ(ownStream(false), stream);
        e.stop();
        ASSERT_TRUE(replug("qsink2"));
    }
    {
        // Stopping a device whose stream the server ended returns.
        Engine e(48000);
        e.setOutputDevice("qsink2");
        ASSERT_TRUE(e.start());
        ASSERT_TRUE(onDevice(false, "qsink2"));
        ASSERT_TRUE(unplug("qsink2"));
        EXPECT_TRUE(waitFor([] { return ownStream(false).empty(); }, std::chrono::seconds(5)));
        e.stop();
        ASSERT_TRUE(replug("qsink2"));
    }
}

// What the engine renders reaches the sink: its monitor, recorded by another
// client, hears the engine's track. (Play also revives the devices.)
TEST_F(Pulse, SinkMonitorHearsWhatTheEngineRenders) {
    qxtest::TempDir dir("pulse-sound");
    const std::string track = dir.file("tone.qpcm");
    qxrender::writeCache(track, 2, qxrender::tone(1000.0, 10 * qxrender::kRate, 2));
    Engine e(qxrender::kRate);
    ASSERT_TRUE(e.setTrack(0, track.c_str()));
    e.mixer().setTrackGain(0, 1.0f);
    e.setOutputDevice("qsink2");
    ASSERT_TRUE(e.start());
    e.play();
    ASSERT_TRUE(onDevice(false, "qsink2"));
    const std::string raw = dir.file("heard.f32");
    // parec runs until timeout ends it; its status is timeout's.
    qxtest::run(server->clientEnv() + " timeout 1.5 parec --device=qsink2.monitor --format=float32le --channels=1" +
                " --rate=48000 --raw > '" + raw + "' 2>/dev/null");
    e.stop();
    std::vector<float> heard;
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
        float chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, sizeof(float), 4096, f)) > 0) heard.insert(heard.end(), chunk, chunk + n);
        std::fclose(f);
    }
    ASSERT_GE(heard.size(), 24000u) << "parec recorded less than half a second";
    // The last half second in 10 ms blocks (ten periods of the tone each):
    // the typical block is loud and nearly all 1 kHz. Medians, so that a
    // dropout on a loaded machine does not decide.
    std::vector<double> loudness, toneShare;
    for (size_t b = heard.size() - 24000; b + 480 <= heard.size(); b += 480) {
        double re = 0, im = 0, energy = 0;
        for (size_t i = 0; i < 480; ++i) {
            const double x = heard[b + i];
            re += x * std::cos(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0);
            im += x * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0);
            energy += x * x;
        }
        loudness.push_back(std::sqrt(energy / 480));
        // Energy of the 1 kHz component over the block's energy.
        toneShare.push_back(energy > 0 ? 2.0 * (re * re + im * im) / 480.0 / energy : 0.0);
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    EXPECT_GT(median(loudness), 0.2) << "the monitor heard (nearly) silence";
    EXPECT_GT(median(toneShare), 0.9) << "what the monitor heard is not the engine's 1 kHz tone";
}

TEST_F(Pulse, LatenciesOfRunningDevices) {
    Engine e(48000);
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(qxtest::startInput(e));
    ASSERT_TRUE(waitFor([&] { return e.capture().captureStamp().frame.value() >= 0 && e.transport().outputStamp().frame.value() >= 0; }));
    // The platform part arrives with the server's answer to the started notification.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double out = e.outputLatencyMs();
    const double in = e.inputLatencyMs();
    std::printf("PulseAudio latencies: output %.3f ms, input %.3f ms\n", out, in);
    RecordProperty("output_latency_ms", std::to_string(out));
    RecordProperty("input_latency_ms", std::to_string(in));
    // What the server tells about the streams: the output is heard a few
    // milliseconds after it is rendered; the microphone here is the sink's
    // monitor, which hears the sink's frames as they are rendered, a little
    // before they are played, so the input figure may lie slightly below 0.
    EXPECT_GT(out, 1.0);
    EXPECT_LT(out, 1000.0);
    EXPECT_GT(in, -20.0);
    EXPECT_LT(in, 1000.0);
    e.stop();
    EXPECT_EQ(e.outputLatencyMs(), 0.0);
    EXPECT_EQ(e.inputLatencyMs(), 0.0);
}

// The default input unless it is Bluetooth; then the first built-in input.
TEST_F(Pulse, PreferredMicrophonePassesOverBluetooth) {
    const auto preferred = [] {
        return qxtest::plainText([](char* b, int c) { return qx_preferred_microphone(b, c); });
    };
    EXPECT_EQ(preferred(), "qsink.monitor");

    loadModule("module-remap-source source_name=btmic master=qsink.monitor source_properties=device.bus=bluetooth");
    ASSERT_EQ(server->pactl("set-default-source btmic"), 0);
    EXPECT_EQ(preferred(), "") << "Bluetooth default and no built-in input";

    loadModule("module-remap-source source_name=intmic master=qsink2.monitor source_properties=device.form_factor=internal");
    EXPECT_EQ(preferred(), "intmic");

    // With no input chosen the input opens the built-in microphone.
    Engine e(48000);
    ASSERT_TRUE(qxtest::startInput(e));
    EXPECT_EQ(e.activeInputDevice(), "intmic");
    EXPECT_TRUE(onDevice(true, "intmic"));
    qxtest::stopInput(e);

    // A built-in default stays preferred.
    ASSERT_EQ(server->pactl("set-default-source intmic"), 0);
    EXPECT_EQ(preferred(), "intmic");
    ASSERT_EQ(server->pactl("set-default-source qsink2.monitor"), 0);
    EXPECT_EQ(preferred(), "qsink2.monitor");
}

}  // namespace
