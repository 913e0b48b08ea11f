// Whole transcription runs through whisper.cpp on small scripted models: the
// document read by a real JSON parser against the script, languages, the
// alignment-head presets, failures, and the plain exported functions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/qx.h"
#include "scripted_models.h"
#include "support/test_util.h"
#include "transcribe/transcribe.h"

namespace {

using nlohmann::json;
using namespace qxtest;

// One worker thread: on a loaded two-core machine more only waits.
const quavora::TranscribeOptions kOneThread{1};

// The result of one call: ok and whatever quavora::transcribe put in the document and error.
struct Outcome {
    bool ok = false;
    std::string document;
    std::string error;
};

// Runs quavora::transcribe with one worker thread, narrowing the sample count to int, so each test
// names only the model, samples and language.
Outcome transcribe(const std::string& model, const std::vector<float>& audio, const char* language) {
    Outcome r;
    r.ok = quavora::transcribe(model.c_str(), audio.data(), static_cast<int>(audio.size()), language, r.document,
                               r.error, kOneThread);
    return r;
}

// The words of each segment in order, for comparison with twoSegmentWords; a missing "words" or
// "w" key throws from at().
std::vector<std::vector<std::string>> wordsOf(const json& doc) {
    std::vector<std::vector<std::string>> segments;
    for (const auto& segment : doc) {
        std::vector<std::string> words;
        for (const auto& word : segment.at("words")) words.push_back(word.at("w").get<std::string>());
        segments.push_back(words);
    }
    return segments;
}

// Every key in order, times within the audio and in order inside each object.
void expectWellFormed(const json& doc, double seconds) {
    ASSERT_TRUE(doc.is_array());
    for (const auto& segment : doc) {
        std::vector<std::string> keys;
        for (auto it = segment.begin(); it != segment.end(); ++it) keys.push_back(it.key());
        // nlohmann's json sorts keys; the order on the wire is checked on the text.
        EXPECT_TRUE(segment.contains("t0") && segment.contains("t1") && segment.contains("words"));
        // Times may reach the end of the audio exactly; the 1e-9 slack allows for rounding of the
        // written value.
        const double t0 = segment.at("t0"), t1 = segment.at("t1");
        EXPECT_LE(0.0, t0);
        EXPECT_LE(t0, t1);
        EXPECT_LE(t1, seconds + 1e-9);
        for (const auto& word : segment.at("words")) {
            const double w0 = word.at("t0"), w1 = word.at("t1");
            EXPECT_LE(0.0, w0);
            EXPECT_LE(w0, w1);
            EXPECT_LE(w1, seconds + 1e-9);
        }
    }
}

// Both models are written once per suite into a heap-held TempDir, created in SetUpTestSuite and
// deleted in TearDownTestSuite, so every test reads the same files; the 51864-token model is the
// English-only one and the 51865-token model the multilingual one, while each test gets its own
// three seconds of audio.
class TranscribeRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("transcribe-run");
        english_ = dir_->file("scripted-en.bin");
        ASSERT_TRUE(writeWhisperModel(english_, scriptedSpec(51864)));
        multilingual_ = dir_->file("scripted-multi.bin");
        ASSERT_TRUE(writeWhisperModel(multilingual_, scriptedSpec(51865)));
    }
    static void TearDownTestSuite() { delete dir_; }

    static TempDir* dir_;
    static std::string english_;
    static std::string multilingual_;
    const std::vector<float> audio_ = testAudio(3.0);
};
// Static members need a definition outside the class.
TempDir* TranscribeRun::dir_ = nullptr;
std::string TranscribeRun::english_;
std::string TranscribeRun::multilingual_;

TEST_F(TranscribeRun, DocumentHoldsTheScriptedWordsInOrder) {
    const Outcome r = transcribe(english_, audio_, "en");
    ASSERT_TRUE(r.ok) << r.error;
    const json doc = json::parse(r.document);
    EXPECT_EQ(wordsOf(doc), twoSegmentWords()) << r.document;
    expectWellFormed(doc, 3.0);
    // Exact comparisons work because the segment bounds here are whole seconds.
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0].at("t0"), 0.0);
    EXPECT_EQ(doc[0].at("t1"), 1.0);
    EXPECT_EQ(doc[1].at("t0"), 1.0);
    EXPECT_EQ(doc[1].at("t1"), 2.0);
    EXPECT_EQ(doc[0].at("language"), "en");
    // On the wire: no whitespace (no word holds a space here), keys in their
    // order, quotes, backslashes and the control byte escaped.
    const std::string& text = r.document;
    // The scripted words hold quotes, a backslash and byte 0x01, so the checks below cover every
    // escape the writer must make; times are written with exactly two decimals.
    EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos) << text;
    // rfind from position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(text.rfind("[{\"t0\":0.00,\"t1\":1.00,\"words\":[{\"t0\":", 0), 0u) << text;
    EXPECT_NE(text.find("},{\"t0\":1.00,\"t1\":2.00,\"words\":[{\"t0\":"), std::string::npos) << text;
    EXPECT_NE(text.find("\"w\":\"\\\"quoted\\\"\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"w\":\"back\\\\slash\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"w\":\"a\\u0001z\"}"), std::string::npos) << text;
    // The document ends with the last segment's language after its words array.
    const std::string end = "}],\"language\":\"en\"}]";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
}

// An empty language asks the multilingual model to detect, while the English-only model reports
// "en" for "auto" and a null language alike.
TEST_F(TranscribeRun, LanguageIsDetectedRequestedOrEnglishForEnglishOnlyModels) {
    const struct {
        const std::string* model;
        const char* language;
        const char* reported;
    } cases[] = {
        {&multilingual_, "", "de"},  // detected: the scripted model "hears" German
        {&multilingual_, "en", "en"},
        {&english_, "auto", "en"},  // an English-only model cannot detect
        {&english_, nullptr, "en"},
    };
    for (const auto& c : cases) {
        const Outcome r = transcribe(*c.model, audio_, c.language);
        ASSERT_TRUE(r.ok) << r.error;
        const json doc = json::parse(r.document);
        EXPECT_EQ(wordsOf(doc), twoSegmentWords());
        for (const auto& segment : doc) EXPECT_EQ(segment.at("language"), c.reported) << *c.model << " " << (c.language ? c.language : "null");
    }
}

TEST_F(TranscribeRun, TimesNeverPassTheEndOfTheAudio) {
    // Words without a closing timestamp: whisper.cpp ends the segment at its
    // whole 30 s window.
    const WhisperTokens t(51864);
    WhisperModelDesign design = scriptedSpec(51864);
    // A timestamp at 0, two words and end of text, with no closing timestamp.
    design.script = decoderScript(t, {t.timestamp(0.0), WhisperTokens::word(Hello), WhisperTokens::word(World), t.eot});
    const std::string path = dir_->file("open-end.bin");
    ASSERT_TRUE(writeWhisperModel(path, design));
    const std::vector<float> audio = testAudio(2.5);
    const Outcome r = transcribe(path, audio, "en");
    ASSERT_TRUE(r.ok) << r.error;
    const json doc = json::parse(r.document);
    ASSERT_EQ(doc.size(), 1u) << r.document;
    // The 30 s window end is cut back to the 2.5 s of audio.
    EXPECT_EQ(doc[0].at("t1"), 2.5) << r.document;
    expectWellFormed(doc, 2.5);
}

TEST_F(TranscribeRun, SilenceOfTheScriptGivesAnEmptyArray) {
    // A transcript whose only text is a space, and audio too short to hear
    // (under 100 ms).
    const WhisperTokens t(51864);
    WhisperModelDesign design = scriptedSpec(51864);
    design.script = decoderScript(t, {t.timestamp(0.0), 0 /* " " */, t.timestamp(2.0), t.eot});
    const std::string path = dir_->file("no-words.bin");
    ASSERT_TRUE(writeWhisperModel(path, design));
    Outcome r = transcribe(path, audio_, "en");
    ASSERT_TRUE(r.ok) << r.error;
    // No segment with words gives the empty array, with no whitespace.
    EXPECT_EQ(r.document, "[]");

    // 0.05 s of audio, under the 100 ms that can be heard.
    r = transcribe(english_, testAudio(0.05), "en");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.document, "[]");
}

TEST_F(TranscribeRun, TimesKeepAPointUnderADecimalCommaLocale) {
    // A German locale compiled into the test folder from the system's sources.
    const std::string locales = dir_->file("locales");
    std::filesystem::create_directories(locales);
    // localedef output is discarded; if it fails, setlocale below returns null and the test is
    // skipped.
    run("localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1");
    ScopedEnv locpath("LOCPATH", locales.c_str());
    // The name is copied because the string setlocale returns can be overwritten by the next call.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale (localedef)";
    const std::string point = std::localeconv()->decimal_point;
    const Outcome r = transcribe(english_, audio_, "en");
    // The old locale is restored before any assertion, so a failure cannot leave the German locale
    // set for later tests.
    std::setlocale(LC_ALL, previous.c_str());
    // Confirms the locale really uses a comma, so the points in the document show the writer does
    // not follow the locale.
    ASSERT_EQ(point, ",");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(wordsOf(json::parse(r.document)), twoSegmentWords()) << r.document;
    EXPECT_EQ(r.document.rfind("[{\"t0\":0.00,\"t1\":1.00,", 0), 0u) << r.document;
}

TEST_F(TranscribeRun, ModelsThatCannotBeLoadedFailWithTheirMessage) {
    const std::string fifo = dir_->file("model.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A model cut inside its weights, and one that holds no weights at all.
    std::string bytes;
    {
        std::ifstream in(english_, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string cut = dir_->file("cut.bin");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    // Before the scripted words this sums to 64385 bytes (48 + 8 + 64320 + 4 + 5); each scripted
    // word adds 4 bytes and its text, ending the file where the weights would begin.
    size_t weights = 48 + 8 + 80 * 201 * 4 + 4 + 5;  // header, mel filters, vocabulary with " "
    for (const std::string& word : scriptedWords()) weights += 4 + word.size();
    const std::string noWeights = dir_->file("no-weights.bin");
    std::ofstream(noWeights, std::ios::binary) << bytes.substr(0, weights);
    const std::string extra = dir_->file("extra.bin");
    std::ofstream(extra, std::ios::binary) << bytes << "trailing bytes";
    const std::string text = dir_->file("text.bin");
    std::ofstream(text) << "not a model";

    // Each case, including a directory, a FIFO with no writer and the empty path, must fail with
    // the one load message and an empty document, within 30 s so that none blocks.
    for (const std::string& path :
         {dir_->file("missing.bin"), dir_->path(), fifo, cut, noWeights, extra, text, std::string()}) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome r = transcribe(path, audio_, "en");
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, "Could not load the Whisper model") << path;
        EXPECT_TRUE(r.document.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << path;
    }
    // On failure the document keeps what it held; this call uses the default options.
    std::string document = "left as it was", error;
    EXPECT_FALSE(quavora::transcribe(nullptr, audio_.data(), 10, "en", document, error));
    EXPECT_EQ(error, "Could not load the Whisper model");
    EXPECT_EQ(document, "left as it was");
}

// Null samples and a negative count are refused with a message of their own, not the load message.
TEST_F(TranscribeRun, MissingSamplesAreRefused) {
    std::string document, error;
    EXPECT_FALSE(quavora::transcribe(english_.c_str(), nullptr, 16000, "en", document, error, kOneThread));
    EXPECT_EQ(error, "Whisper could not hear the song");
    EXPECT_FALSE(quavora::transcribe(english_.c_str(), audio_.data(), -5, "en", document, error, kOneThread));
    EXPECT_EQ(error, "Whisper could not hear the song");
}

// Progress reads 100 after a success and 0 after a failed run that follows it, so each run starts
// from 0.
TEST_F(TranscribeRun, ProgressIsResetAtTheStartAndFullAfterSuccess) {
    ASSERT_TRUE(transcribe(english_, audio_, "en").ok);
    EXPECT_EQ(quavora::transcribeProgress(), 100);
    EXPECT_FALSE(transcribe(dir_->file("missing.bin"), audio_, "en").ok);
    EXPECT_EQ(quavora::transcribeProgress(), 0);
}

// qx_transcribe returns 0 on failure and hands the error back through the out-pointer as text
// freed with qx_free_string, which also takes null; with a null out-pointer it still returns 0,
// and any machine has at least one performance core.
TEST_F(TranscribeRun, PlainFunctionsHandBackMallocedText) {
    char* out = nullptr;
    ASSERT_EQ(qx_transcribe(dir_->file("missing.bin").c_str(), audio_.data(), static_cast<int>(audio_.size()), "en",
                            &out),
              0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "Could not load the Whisper model");
    qx_free_string(out);
    qx_free_string(nullptr);
    EXPECT_EQ(qx_transcribe("/no/such/model.bin", nullptr, 0, nullptr, nullptr), 0);  // no out-pointer
    EXPECT_EQ(qx_transcribe_progress(), 0);
    EXPECT_GE(qx_performance_cores(), 1);
}

}  // namespace
