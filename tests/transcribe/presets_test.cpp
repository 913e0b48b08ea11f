// The alignment-head presets through whisper.cpp: each preset on a model with
// the text layers and heads it reads, whose word times must be those of time
// warping on that preset, and paths naming a preset the model cannot serve
// (whisper.cpp would fail to initialise and crash).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <whisper.h>

#include <algorithm>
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

// The word start times (seconds, limited to the audio) that whisper.cpp's time
// warping on `preset` gives the model's words, asked of whisper.cpp directly
// with the settings a transcription uses.
std::vector<double> warpedWordStarts(const std::string& model, whisper_alignment_heads_preset preset) {
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    const std::vector<float> audio = testAudio(3.0);
    whisper_context_params contextParams = whisper_context_default_params();
    contextParams.flash_attn = false;
    contextParams.dtw_token_timestamps = true;
    contextParams.dtw_aheads_preset = preset;
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), contextParams);
    if (ctx == nullptr) return {};
    // The scripted decoder says the same tokens whatever the search, and the
    // warping runs on the tokens said: greedy search is enough (and faster).
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_progress = false;
    params.token_timestamps = true;
    params.language = "en";
    params.detect_language = false;
    params.suppress_blank = true;
    params.n_threads = 1;
    std::vector<double> starts;
    if (whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size())) == 0) {
        const whisper_token eot = whisper_token_eot(ctx);
        for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
            bool first = true;
            for (int j = 0; j < whisper_full_n_tokens(ctx, i); ++j) {
                if (whisper_full_get_token_id(ctx, i, j) >= eot) continue;
                const std::string text = whisper_full_get_token_text(ctx, i, j);
                if (text.empty() || (!first && text[0] != ' ')) continue;  // not the start of a word
                first = false;
                const whisper_token_data data = whisper_full_get_token_data(ctx, i, j);
                starts.push_back(std::clamp(static_cast<double>(data.t_dtw), 0.0, 300.0) / 100.0);
            }
        }
    }
    whisper_free(ctx);
    return starts;
}

// The words of a transcription by segment, and their start times in order.
struct Transcribed {
    std::vector<std::vector<std::string>> words;
    std::vector<double> starts;
};

Transcribed transcribed(const std::string& model) {
    const std::vector<float> audio = testAudio(3.0);
    std::string document, error;
    EXPECT_TRUE(quavora::transcribe(model.c_str(), audio.data(), static_cast<int>(audio.size()), "en", document, error,
                                    kOneThread))
        << model << ": " << error;
    Transcribed t;
    if (document.empty()) return t;
    for (const auto& segment : json::parse(document)) {
        t.words.emplace_back();
        for (const auto& word : segment.at("words")) {
            t.words.back().push_back(word.at("w").get<std::string>());
            t.starts.push_back(word.at("t0").get<double>());
        }
    }
    return t;
}

void expectSameTimes(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 0.001) << what << ", word " << i;
}

// Each name chooses its preset, and the word times written are the ones time
// warping gives on that preset's heads. English-only models (".en") have
// heads of their own, which give other times than the multilingual heads of
// their size.
TEST(TranscribePresets, WordTimesAreWarpedOnTheHeadsTheNameChooses) {
    TempDir dir("transcribe-presets");
    const struct {
        const char* name;
        int layers;
        int heads;
        whisper_alignment_heads_preset preset;
        whisper_alignment_heads_preset multilingual;  // for an English-only model, that of its size
    } presets[] = {
        {"ggml-tiny.bin", 4, 6, WHISPER_AHEADS_TINY, WHISPER_AHEADS_NONE},
        {"ggml-base.bin", 6, 8, WHISPER_AHEADS_BASE, WHISPER_AHEADS_NONE},
        {"ggml-small.bin", 11, 10, WHISPER_AHEADS_SMALL, WHISPER_AHEADS_NONE},
        {"ggml-medium.bin", 24, 16, WHISPER_AHEADS_MEDIUM, WHISPER_AHEADS_NONE},
        {"ggml-large-v2.bin", 28, 20, WHISPER_AHEADS_LARGE_V2, WHISPER_AHEADS_NONE},
        {"ggml-large-v3.bin", 26, 19, WHISPER_AHEADS_LARGE_V3, WHISPER_AHEADS_NONE},
        {"ggml-large-v3-turbo.bin", 4, 15, WHISPER_AHEADS_LARGE_V3_TURBO, WHISPER_AHEADS_NONE},
        // Shapes that serve both presets of the size, so both can be compared.
        {"ggml-tiny.en.bin", 4, 6, WHISPER_AHEADS_TINY_EN, WHISPER_AHEADS_TINY},
        {"ggml-base.en.bin", 6, 8, WHISPER_AHEADS_BASE_EN, WHISPER_AHEADS_BASE},
        {"ggml-small.en.bin", 12, 12, WHISPER_AHEADS_SMALL_EN, WHISPER_AHEADS_SMALL},
        {"ggml-medium.en.bin", 24, 16, WHISPER_AHEADS_MEDIUM_EN, WHISPER_AHEADS_MEDIUM},
    };
    for (const auto& p : presets) {
        SCOPED_TRACE(p.name);
        const std::string path = dir.file(p.name);
        ASSERT_TRUE(writeWhisperModel(path, withText(p.layers, p.heads)));
        const Transcribed written = transcribed(path);
        EXPECT_EQ(written.words, twoSegmentWords());
        const std::vector<double> warped = warpedWordStarts(path, p.preset);
        ASSERT_EQ(warped.size(), 6u);
        expectSameTimes(written.starts, warped, "the chosen preset");
        if (p.multilingual != WHISPER_AHEADS_NONE) {
            const std::vector<double> other = warpedWordStarts(path, p.multilingual);
            EXPECT_NE(other, warped) << "the multilingual heads would give other times";
        }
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
