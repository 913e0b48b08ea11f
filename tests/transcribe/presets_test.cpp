// The alignment-head presets through whisper.cpp: each preset on a model with
// exactly the text layers and heads it reads, and paths naming a preset the
// model cannot serve (whisper.cpp would fail to initialise and crash).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "scripted_models.h"
#include "support/test_util.h"
#include "transcribe/transcribe.h"

namespace {

using nlohmann::json;
using namespace qxtest;

const quavora::TranscribeOptions kOneThread{1};

std::vector<std::vector<std::string>> transcribedWords(const std::string& model) {
    const std::vector<float> audio = testAudio(3.0);
    std::string document, error;
    EXPECT_TRUE(quavora::transcribe(model.c_str(), audio.data(), static_cast<int>(audio.size()), "en", document, error,
                                    kOneThread))
        << model << ": " << error;
    std::vector<std::vector<std::string>> segments;
    if (document.empty()) return segments;
    for (const auto& segment : json::parse(document)) {
        std::vector<std::string> words;
        for (const auto& word : segment.at("words")) {
            words.push_back(word.at("w").get<std::string>());
            EXPECT_LE(word.at("t0").get<double>(), word.at("t1").get<double>());
            EXPECT_LE(word.at("t1").get<double>(), 3.0);
        }
        segments.push_back(words);
    }
    return segments;
}

WhisperModelDesign withText(int layers, int heads) {
    WhisperModelDesign design = scriptedSpec(51864);
    design.textLayers = layers;
    design.textHeads = design.audioHeads = heads;
    design.state = 2 * heads;
    return design;
}

TEST(TranscribePresets, EveryPresetRunsWithWordTimesByTimeWarping) {
    TempDir dir("transcribe-presets");
    const struct {
        const char* name;
        int layers;
        int heads;
    } presets[] = {
        {"ggml-tiny.bin", 4, 6},       {"ggml-base.en.bin", 6, 8},    {"ggml-small.en.bin", 11, 10},
        {"ggml-medium.bin", 24, 16},   {"ggml-large-v2.bin", 28, 20}, {"ggml-large-v3.bin", 26, 19},
        {"ggml-large-v3-turbo.bin", 4, 15},
    };
    for (const auto& p : presets) {
        const std::string path = dir.file(p.name);
        ASSERT_TRUE(writeWhisperModel(path, withText(p.layers, p.heads)));
        EXPECT_EQ(transcribedWords(path), twoSegmentWords()) << p.name;
        std::filesystem::remove(path);
    }
}

TEST(TranscribePresets, PathNamingAPresetTheModelCannotServeRunsWithoutIt) {
    TempDir dir("transcribe-presets");
    const std::string folder = dir.file("tiny");
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        int layers;
        int heads;
    } cases[] = {
        {"/ggml-small.en.bin", 1, 4},  // "small" wins over the folder's "tiny"; one layer of 4 heads
        {"/ggml-medium.bin", 11, 10},  // enough for small, not for medium
        {"/whisper.bin", 3, 6},        // the folder's "tiny" needs 4 layers
    };
    for (const auto& c : cases) {
        const std::string path = folder + c.name;
        ASSERT_TRUE(writeWhisperModel(path, withText(c.layers, c.heads)));
        EXPECT_EQ(transcribedWords(path), twoSegmentWords()) << c.name;
    }
}

}  // namespace
