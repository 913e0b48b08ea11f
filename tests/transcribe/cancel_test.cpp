// Progress and cancel from other threads while a run is under way.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scripted_models.h"
#include "support/test_util.h"
#include "transcribe/transcribe.h"

namespace {

using namespace qxtest;

const quavora::TranscribeOptions kOneThread{1};

class TranscribeCancel : public ::testing::Test {
protected:
    void SetUp() override {
        // Each 30 s window ends on a single timestamp, so whisper.cpp moves on
        // by the whole window: a 5-minute song takes ten windows (and the
        // later ones are slow: whisper.cpp prompts them with the text before,
        // which shifts the script, and falls back to higher temperatures).
        ASSERT_TRUE(writeWhisperModel(model_, scriptedSpec(51864)));
    }
    TempDir dir_{"transcribe-cancel"};
    const std::string model_ = dir_.file("scripted.bin");
    const std::vector<float> song_ = testAudio(300.0);
};

TEST_F(TranscribeCancel, CancelFromAnotherThreadEndsTheRun) {
    std::atomic<bool> done{false};
    std::vector<int> seen;
    std::thread watcher([&] {
        // Waits for the run's reset to 0 (an earlier run may have left 100),
        // then until it is well under way (a later window), then cancels.
        bool reset = false;
        while (!done.load()) {
            const int p = quavora::transcribeProgress();
            reset = reset || p == 0;
            if (reset && (seen.empty() || seen.back() != p)) seen.push_back(p);
            if (reset && p > 0) {
                quavora::cancelTranscription();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string document = "untouched", error;
    const bool ok = quavora::transcribe(model_.c_str(), song_.data(), static_cast<int>(song_.size()), "en", document,
                                        error, kOneThread);
    done.store(true);
    watcher.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Cancelled");
    EXPECT_EQ(document, "untouched");
    const int last = quavora::transcribeProgress();
    EXPECT_GT(last, 0);
    EXPECT_LT(last, 100);  // left at the last value reported
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
}

TEST_F(TranscribeCancel, ProgressStaysWithinRangeAndACancelBeforeARunIsForgotten) {
    quavora::cancelTranscription();  // before the run: forgotten
    std::atomic<bool> done{false};
    std::atomic<int> lowest{0}, highest{0}, readings{0};
    std::thread watcher([&] {
        while (!done.load()) {
            const int p = quavora::transcribeProgress();
            if (p < lowest.load()) lowest.store(p);
            if (p > highest.load()) highest.store(p);
            readings.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const std::vector<float> audio = testAudio(31.0);  // two windows: 0, about 96, then 100
    std::string document, error;
    const bool ok = quavora::transcribe(model_.c_str(), audio.data(), static_cast<int>(audio.size()), "en", document,
                                        error, kOneThread);
    done.store(true);
    watcher.join();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(document.front(), '[');
    EXPECT_EQ(quavora::transcribeProgress(), 100);
    EXPECT_GE(lowest.load(), 0);
    EXPECT_LE(highest.load(), 100);
    EXPECT_GT(readings.load(), 0);
}

}  // namespace
