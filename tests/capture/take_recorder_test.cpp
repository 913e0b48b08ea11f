// The take recorder: segments, bridging, the hand-off and the statistics line.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "support/test_util.h"
#include "take_rig.h"

using quavora::RecordedSegment;
using qxtest::TakeRig;

namespace {

struct Take {
    std::vector<float> samples;
    std::vector<RecordedSegment> segments;
};

Take stop(TakeRig& rig) {
    Take t;
    rig.engine.recordStop(t.samples, t.segments);
    return t;
}

constexpr double kFrame = 1.0 / TakeRig::kRate;

TEST(TakeRecorder, PlainRecordingIsOneSegment) {
    TakeRig rig;
    rig.engine.transport().seek(10.0);
    rig.engine.recordStart();
    rig.seconds(0.2);  // paused: nothing enters the take
    EXPECT_EQ(rig.engine.capture().takeLength(), 0);
    rig.engine.play();
    rig.seconds(10.0);
    const Take t = stop(rig);
    EXPECT_NEAR(t.samples.size() * kFrame, 10.0, 0.011);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].takeSeconds, 0.0);
    EXPECT_NEAR(t.segments[0].songSeconds, 10.0, 1e-9);
    EXPECT_EQ(t.segments[0].tempo, 1.0);
    EXPECT_EQ(t.segments[0].semitones, 0.0);
    // The take is one contiguous run of captured audio.
    for (size_t i = 1; i < t.samples.size(); ++i) {
        ASSERT_EQ(rig.frameOf(t.samples[i]), rig.frameOf(t.samples[i - 1]) + 1) << i;
    }
    EXPECT_EQ(rig.engine.capture().bridgedBlocks(), 0);
}

TEST(TakeRecorder, PauseLeavesNoSilenceAndBridgesAtMost40Ms) {
    TakeRig rig;
    rig.engine.play();
    rig.seconds(1.0);
    rig.engine.recordStart();
    rig.seconds(2.0);
    const double before = rig.engine.transport().position();
    rig.engine.transport().pause();
    rig.seconds(3.0);
    const double paused = rig.engine.transport().position();
    EXPECT_NEAR(paused, before, 0.05);
    rig.engine.play();
    rig.seconds(2.0);
    const Take t = stop(rig);

    // Blocks of at most 256 frames starting within 1920 frames (40 ms) of the
    // end of the last playing block are bridged: 1921 to 2176 frames.
    const int64_t bridged = rig.engine.capture().bridgedBlocks();
    EXPECT_GE(bridged, 8);
    EXPECT_LE(bridged, 16);
    ASSERT_EQ(t.segments.size(), 2u);
    const RecordedSegment& second = t.segments[1];
    EXPECT_NEAR(second.songSeconds, paused, 1e-6) << "playing resumes at the song position of the pause";

    // The take skips the paused stretch (3 s less the bridge) exactly once,
    // and the second segment starts right after the skip.
    size_t gapAt = 0;
    int64_t gaps = 0, skipped = 0;
    for (size_t i = 1; i < t.samples.size(); ++i) {
        const int64_t d = rig.frameOf(t.samples[i]) - rig.frameOf(t.samples[i - 1]);
        if (d != 1) ++gaps, skipped = d - 1, gapAt = i;
    }
    ASSERT_EQ(gaps, 1);
    EXPECT_EQ(second.takeSeconds, static_cast<double>(gapAt) / TakeRig::kRate);
    const double bridge = second.takeSeconds - 2.0;  // audio after the song stopped, before the skip
    EXPECT_GT(bridge, 1920 * kFrame - 0.011);
    EXPECT_LT(bridge, 2176 * kFrame + 0.011);
    EXPECT_NEAR(skipped * kFrame + bridge, 3.0, 0.021);
    EXPECT_NEAR(t.samples.size() * kFrame, 4.0 + bridge, 0.021);
}

TEST(TakeRecorder, SeekTempoAndTranspositionEachStartASegment) {
    TakeRig rig;
    rig.engine.transport().seek(30.0);
    rig.engine.play();
    rig.seconds(0.5);
    rig.engine.recordStart();
    rig.seconds(1.0);
    rig.engine.transport().seek(12.0);
    rig.seconds(1.0);
    rig.engine.transport().setTempo(1.25);
    rig.seconds(1.0);
    rig.engine.transport().setSemitones(-2.0);
    rig.seconds(1.0);
    const Take t = stop(rig);
    ASSERT_EQ(t.segments.size(), 4u);
    EXPECT_NEAR(t.segments[0].songSeconds, 30.5, 0.011);
    EXPECT_NEAR(t.segments[1].takeSeconds, 1.0, 0.011);
    EXPECT_NEAR(t.segments[1].songSeconds, 12.0, 0.011);
    EXPECT_EQ(t.segments[1].tempo, 1.0);
    EXPECT_NEAR(t.segments[2].takeSeconds, 2.0, 0.011);
    EXPECT_NEAR(t.segments[2].songSeconds, 13.0, 0.011);
    EXPECT_EQ(t.segments[2].tempo, 1.25);
    EXPECT_EQ(t.segments[2].semitones, 0.0);
    EXPECT_NEAR(t.segments[3].takeSeconds, 3.0, 0.011);
    EXPECT_NEAR(t.segments[3].songSeconds, 14.25, 0.015);
    EXPECT_EQ(t.segments[3].tempo, 1.25);
    EXPECT_EQ(t.segments[3].semitones, -2.0);
    // Every segment maps its take time onto the song clock as it ran.
    EXPECT_NEAR(t.samples.size() * kFrame, 4.0, 0.011);
}

TEST(TakeRecorder, ATakeStartedWithPlayKeepsWhatWasCapturedBeforeTheSongWasHeard) {
    TakeRig rig;
    rig.outputLatency = std::chrono::milliseconds(50);
    rig.simulatedClock = true;
    rig.engine.transport().seek(10.0);
    rig.engine.recordStart();
    rig.seconds(0.3);  // paused: not part of the take
    EXPECT_EQ(rig.engine.capture().takeLength(), 0);
    rig.engine.play();
    rig.engine.capture().playRequested(rig.clock());  // on the rig's clock
    const int64_t playedFrom = rig.engine.capture().capturedFrames().value();
    rig.seconds(2.0);
    const Take t = stop(rig);
    // One segment from the play request on: the 50 ms before the song was
    // heard sit before song second 10, on the same line.
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].takeSeconds, 0.0);
    EXPECT_NEAR(t.segments[0].songSeconds, 10.0 - 0.05, 0.011);
    EXPECT_NEAR(t.samples.size() * kFrame, 2.0, 0.011);
    EXPECT_NEAR(static_cast<double>(rig.frameOf(t.samples[0]) - playedFrom), 0.0, 0.011 * TakeRig::kRate);
    for (size_t i = 1; i < t.samples.size(); ++i) {
        ASSERT_EQ(rig.frameOf(t.samples[i]), rig.frameOf(t.samples[i - 1]) + 1) << i;
    }
}

TEST(TakeRecorder, AJumpOfTheDevicePathIsRealignedInsteadOfShiftingTheRest) {
    // An underrun: from one moment on, the output is heard 30 ms later.
    for (const bool told : {true, false}) {
        TakeRig rig;
        rig.engine.play();
        rig.engine.recordStart();
        rig.seconds(1.0);
        rig.outputLatency = std::chrono::milliseconds(30);
        if (told) rig.engine.capture().pathJumped();
        rig.seconds(1.0);
        const Take t = stop(rig);
        if (told) {
            // The 30 ms the song repeated are dropped once; after them every
            // sample sits at the song time its segment gives it again.
            ASSERT_EQ(t.segments.size(), 1u);
            EXPECT_NEAR(t.samples.size() * kFrame, 2.0 - 0.03, 0.011);
        } else {
            // Unannounced, 30 ms is beyond the tolerance: a new segment.
            EXPECT_EQ(t.segments.size(), 2u);
        }
    }
}

TEST(TakeRecorder, AResumeHeardAfterAPathJumpStartsItsSegment) {
    // The path jumps between the resume and the moment the resumed song is
    // heard: the jump's allowance must not take the resume for the path's
    // move and realign it into the segment before the pause.
    TakeRig rig;
    rig.outputLatency = std::chrono::milliseconds(30);
    rig.engine.play();
    rig.seconds(0.5);
    rig.engine.recordStart();
    rig.seconds(1.0);
    rig.engine.transport().pause();
    rig.seconds(1.0);
    const double paused = rig.engine.transport().position();
    rig.engine.play();
    rig.step();
    rig.engine.capture().pathJumped();
    rig.seconds(1.0);
    const Take t = stop(rig);
    ASSERT_EQ(t.segments.size(), 2u);
    EXPECT_NEAR(t.segments[1].songSeconds, paused, 0.011);
}

TEST(TakeRecorder, ARealignmentBlendsTheTakeIntoTheAudioItGoesOn) {
    // A sung 220 Hz tone while the output path moves by 3 ms: heard later (the
    // take drops 3 ms it holds already) or earlier (it repeats 3 ms). Either
    // way the waveform goes on without a gap or a step.
    for (const int moveMs : {3, -3}) {
        TakeRig rig;
        rig.signal = [](int64_t frame) {
            return static_cast<float>(std::sin(2 * M_PI * 220.0 * frame / TakeRig::kRate));
        };
        rig.outputLatency = std::chrono::milliseconds(moveMs > 0 ? 0 : 3);
        rig.engine.play();
        rig.seconds(0.2);
        rig.engine.recordStart();
        rig.seconds(1.0);
        rig.outputLatency = std::chrono::milliseconds(moveMs > 0 ? 3 : 0);
        rig.seconds(1.0);
        const std::vector<double> splices = rig.engine.capture().takeSplices();
        const Take t = stop(rig);
        SCOPED_TRACE(moveMs);
        ASSERT_EQ(t.segments.size(), 1u);
        // One cut or repeat, once the move has held for 100 ms.
        ASSERT_EQ(splices.size(), 1u);
        EXPECT_NEAR(splices[0], 1.1, 0.011);
        EXPECT_NEAR(t.samples.size() * kFrame, 2.0 - moveMs * 1e-3, 0.011);
        // The steepest step of a unit 220 Hz sine is 0.029 per sample; the
        // blend adds at most 2 / 129. A cut or a gap steps by up to 1 or 2.
        float steepest = 0.0f;
        int zeros = 0, longestZeros = 0;
        for (size_t i = 1; i < t.samples.size(); ++i) {
            steepest = std::max(steepest, std::fabs(t.samples[i] - t.samples[i - 1]));
            zeros = t.samples[i] == 0.0f ? zeros + 1 : 0;
            longestZeros = std::max(longestZeros, zeros);
        }
        EXPECT_LT(steepest, 0.05f);
        EXPECT_LE(longestZeros, 1);
    }
}

TEST(TakeRecorder, AMoveOfTheStampsThatComesBackCutsNothing) {
    // The output path seems to move by 2 ms for 60 ms, then is back where it
    // was (one direction's stamps moved before the other's): nothing is cut
    // or repeated and the take is as long as the recording.
    TakeRig rig;
    rig.engine.play();
    rig.seconds(0.2);
    rig.engine.recordStart();
    rig.seconds(1.0);
    rig.outputLatency = std::chrono::milliseconds(2);
    rig.seconds(0.06);
    rig.outputLatency = std::chrono::milliseconds(0);
    rig.seconds(1.0);
    EXPECT_TRUE(rig.engine.capture().takeSplices().empty());
    const Take t = stop(rig);
    ASSERT_EQ(t.segments.size(), 1u);
    for (size_t i = 1; i < t.samples.size(); ++i) {
        ASSERT_EQ(rig.frameOf(t.samples[i]), rig.frameOf(t.samples[i - 1]) + 1) << i;
    }
}

TEST(TakeRecorder, OneSilentOutputCallbackIsBridgedWithoutANewSegment) {
    TakeRig rig;
    // A buffer is heard two callbacks after it is rendered, as on a device:
    // the held buffer's clock entry, written by the next render call, is in
    // place before the microphone hears the silence.
    rig.outputLatency = std::chrono::milliseconds(20);
    rig.engine.play();
    rig.engine.recordStart();
    rig.seconds(1.0);
    // Another thread holds the render lock through one callback: it plays
    // silence and the song stands still for 10 ms.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(rig.engine.renderLock());
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    rig.step();
    release = true;
    holder.join();
    rig.seconds(1.0);
    const Take t = stop(rig);
    EXPECT_EQ(rig.engine.silentCallbacks(), 1);
    EXPECT_GE(rig.engine.capture().bridgedBlocks(), 1);
    EXPECT_EQ(t.segments.size(), 1u);
    // The bridged 10 ms stay; the song then repeats what they covered, which
    // the take drops to stay on its line. The 20 ms captured before the song
    // was first heard are not part of a take started after play.
    EXPECT_NEAR(t.samples.size() * kFrame, 2.0 - 0.02, 0.011);
}

TEST(TakeRecorder, LatencyOffsetMovesSongSecondsEarlierByOffsetTimesTempo) {
    for (double tempo : {1.0, 1.5}) {
        double song[2];
        for (int k = 0; k < 2; ++k) {
            TakeRig rig;
            rig.engine.transport().setLatencyOffsetMs(k == 0 ? 0.0 : 100.0);
            rig.engine.transport().setTempo(tempo);
            rig.engine.transport().seek(5.0);
            rig.engine.play();
            rig.seconds(1.0);
            rig.engine.recordStart();
            rig.seconds(1.0);
            const Take t = stop(rig);
            ASSERT_EQ(t.segments.size(), 1u) << "tempo " << tempo;
            song[k] = t.segments[0].songSeconds;
        }
        EXPECT_NEAR(song[0] - song[1], 0.1 * tempo, 5e-5) << "tempo " << tempo;  // within 2 frames
    }
}

TEST(TakeRecorder, RecordingWhilePausedGivesAnEmptyTake) {
    TakeRig rig;
    rig.engine.recordStart();
    rig.seconds(1.0);
    const Take t = stop(rig);
    EXPECT_TRUE(t.samples.empty());
    EXPECT_TRUE(t.segments.empty());
}

TEST(TakeRecorder, FramesOverwrittenInTheRingAreSkipped) {
    TakeRig rig;
    rig.engine.play();
    rig.engine.recordStart();
    rig.draining = false;  // a stalled analysis thread
    rig.seconds(6.0);                   // 288000 frames, more than the ring holds
    rig.draining = true;
    const Take t = stop(rig);
    ASSERT_EQ(t.samples.size(), static_cast<size_t>(quavora::Capture::kCaptureRingFrames));
    EXPECT_EQ(rig.frameOf(t.samples.front()), 288000 - quavora::Capture::kCaptureRingFrames);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_NEAR(t.segments[0].songSeconds, (288000 - quavora::Capture::kCaptureRingFrames) * kFrame, 0.011);
}

TEST(TakeHandOff, PartialCopiesKeepTheTakeAndFullCopiesReleaseIt) {
    TakeRig rig;
    rig.engine.play();
    rig.engine.recordStart();
    rig.seconds(0.5);
    rig.engine.transport().seek(3.0);
    rig.seconds(0.5);
    qx_record_stop(rig.handle);
    const long long count = qx_take_sample_count(rig.handle);
    ASSERT_EQ(count, 48000);
    ASSERT_EQ(qx_take_segment_count(rig.handle), 2);

    std::vector<float> part(100);
    EXPECT_EQ(qx_take_samples(rig.handle, part.data(), 100), 100);
    EXPECT_EQ(qx_take_sample_count(rig.handle), count) << "a partial copy keeps the take";
    std::vector<float> all(static_cast<size_t>(count) + 10, -1.0f);
    EXPECT_EQ(qx_take_samples(rig.handle, all.data(), static_cast<int>(count) + 10), count);
    EXPECT_EQ(all[0], part[0]) << "the second copy starts from the beginning again";
    EXPECT_EQ(all[static_cast<size_t>(count)], -1.0f);
    EXPECT_EQ(qx_take_sample_count(rig.handle), 0);
    EXPECT_EQ(qx_take_samples(rig.handle, all.data(), 10), 0);

    double seg[8] = {};
    EXPECT_EQ(qx_take_segments(rig.handle, seg, 1), 1);
    EXPECT_EQ(qx_take_segment_count(rig.handle), 2);
    EXPECT_EQ(qx_take_segments(rig.handle, seg, 2), 2);
    EXPECT_EQ(seg[0], 0.0);
    EXPECT_NEAR(seg[4], 0.5, 0.011);
    EXPECT_NEAR(seg[5], 3.0, 1e-9);
    EXPECT_EQ(seg[6], 1.0);
    EXPECT_EQ(seg[7], 0.0);
    EXPECT_EQ(qx_take_segment_count(rig.handle), 0);

    // A new recording's stop replaces an unfetched take; null handles answer 0.
    rig.engine.recordStart();
    rig.seconds(0.1);
    qx_record_stop(rig.handle);
    EXPECT_EQ(qx_take_sample_count(rig.handle), 4800);
    EXPECT_EQ(qx_take_segment_count(rig.handle), 1);
    EXPECT_EQ(qx_take_sample_count(0), 0);
    EXPECT_EQ(qx_take_samples(0, all.data(), 10), 0);
    EXPECT_EQ(qx_take_segments(0, seg, 2), 0);
    qx_record_start(0);
    qx_record_stop(0);
}

// A stop pressed twice, or from two places, must not wipe the take waiting
// to be fetched; only a new recording's stop replaces it.
TEST(TakeHandOff, AStopWithoutARecordingKeepsTheUnfetchedTake) {
    TakeRig rig;
    rig.engine.play();
    qx_record_start(rig.handle);
    rig.seconds(0.5);
    rig.engine.transport().seek(3.0);
    rig.seconds(0.2);
    qx_record_stop(rig.handle);
    ASSERT_EQ(qx_take_sample_count(rig.handle), 33600);
    ASSERT_EQ(qx_take_segment_count(rig.handle), 2);
    std::vector<float> first(33600);
    ASSERT_EQ(qx_take_samples(rig.handle, first.data(), 10), 10);  // a partial look keeps it

    testing::internal::CaptureStderr();
    qxtest::ScopedEnv stats("QUAVORA_AUDIO_STATS", "1");
    qx_record_stop(rig.handle);
    qx_record_stop(rig.handle);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no take was stopped";
    EXPECT_EQ(qx_take_sample_count(rig.handle), 33600);
    EXPECT_EQ(qx_take_segment_count(rig.handle), 2);
    std::vector<float> again(33600);
    ASSERT_EQ(qx_take_samples(rig.handle, again.data(), 33600), 33600);
    EXPECT_EQ(again[9], first[9]);

    // Once fetched, a further stop hands nothing new over.
    qx_record_stop(rig.handle);
    EXPECT_EQ(qx_take_sample_count(rig.handle), 0);
    EXPECT_EQ(qx_take_segment_count(rig.handle), 2);  // the segments were not fetched yet
}

// The microphone stopped during a recording ends it with everything captured,
// including what the analysis thread had not drained yet; the take then waits
// for the record stop.
TEST(TakeRecorder, MicrophoneStopDuringARecordingKeepsTheLastFrames) {
    TakeRig rig;
    rig.engine.play();
    rig.engine.recordStart();
    rig.seconds(0.5);
    rig.draining = false;  // the last 30 ms reach the ring but not the take yet
    rig.seconds(0.03);
    const int64_t captured = rig.engine.capture().capturedFrames().value();
    rig.engine.micStop();
    EXPECT_FALSE(rig.engine.capture().recording());
    rig.draining = true;
    rig.seconds(0.1);  // nothing after the stop enters the take
    qx_record_stop(rig.handle);
    const long long count = qx_take_sample_count(rig.handle);
    ASSERT_EQ(count, 25440);
    std::vector<float> take(static_cast<size_t>(count));
    ASSERT_EQ(qx_take_samples(rig.handle, take.data(), static_cast<int>(count)), count);
    EXPECT_EQ(rig.frameOf(take.back()), captured - 1);
}

TEST(TakeStatistics, OneLineOnlyWhenTheVariableIsSet) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "1"}) {
        TakeRig rig;
        rig.engine.play();
        rig.engine.recordStart();
        rig.seconds(0.5);
        qxtest::ScopedEnv env("QUAVORA_AUDIO_STATS", value);
        if (value == nullptr) unsetenv("QUAVORA_AUDIO_STATS");
        testing::internal::CaptureStderr();
        qx_record_stop(rig.handle);
        const std::string text = testing::internal::GetCapturedStderr();
        if (value == nullptr) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_TRUE(std::regex_match(text, std::regex("quavora audio: take 0\\.50 s in 1 segments; silent callbacks "
                                                          "0, slow callbacks \\d+ \\(slowest \\d+ us\\), bridged blocks "
                                                          "0\n")))
                << "[" << text << "] with the variable set to \"" << value << "\"";
        }
    }
}

}  // namespace
