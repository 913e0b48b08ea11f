// The transcript document: escaping, number format, word splitting, segment
// layout and the limit of every time to the audio.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "transcribe/document.h"

namespace {

using quavora::TranscriptWriter;

// Wraps appendQuoted so that each case compares one complete quoted string.
std::string asJsonString(std::string_view s) {
    std::string out;
    quavora::appendQuoted(out, s);
    return out;
}

TEST(TranscriptDocument, QuotedEscapesControlBytesQuotesAndBackslashes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\t\n\r", "\"\\t\\n\\r\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {std::string("\x00\x1f", 2), "\"\\u0000\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // UTF-8 bytes unchanged
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asJsonString(c.in), c.out) << c.in;
        // A real parser reads back the original bytes.
        EXPECT_EQ(nlohmann::json::parse(asJsonString(c.in)).get<std::string>(), c.in);
    }
}

TEST(TranscriptDocument, SecondsHaveTwoDecimalsAndAPoint) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0.0, "0.00"}, {0.29, "0.29"}, {1.005, "1.00"}, {12.345678, "12.35"}, {123.4, "123.40"}};
    for (const auto& c : cases) {
        std::string out;
        quavora::appendSeconds(out, c.seconds);
        EXPECT_EQ(out, c.text);
    }
}

TEST(TranscriptDocument, ExactLayoutWithKeysInOrderAndNoWhitespace) {
    // The writer takes the audio length in seconds, and token and segment times in hundredths of a
    // second: 10 becomes 0.10.
    TranscriptWriter writer(10.0);
    writer.addToken(" Hello", 10, 50);
    writer.addToken(" world", 60, 90);
    writer.endSegment(0, 100, "en");
    writer.addToken(" again", 120, 150);
    // A null language leaves the "language" key out of the segment.
    writer.endSegment(100, 200, nullptr);
    EXPECT_EQ(writer.finish(),
              "[{\"t0\":0.00,\"t1\":1.00,\"words\":[{\"t0\":0.10,\"t1\":0.50,\"w\":\"Hello\"},"
              "{\"t0\":0.60,\"t1\":0.90,\"w\":\"world\"}],\"language\":\"en\"},"
              "{\"t0\":1.00,\"t1\":2.00,\"words\":[{\"t0\":1.20,\"t1\":1.50,\"w\":\"again\"}]}]");
}

// " Hel", "lo" and "," form one word, "Hello,", from 0.10 to 0.35. " ," starts a new word. The
// lone space ends the current word without starting one, the empty token adds nothing, and "x"
// then starts the third word at 0.70.
TEST(TranscriptDocument, WordsSplitOnlyWhereATokenBeginsWithASpace) {
    TranscriptWriter writer(10.0);
    writer.addToken(" Hel", 10, 20);
    writer.addToken("lo", 20, 30);  // continues the word
    writer.addToken(",", 30, 35);    // punctuation stays attached
    writer.addToken(" ,", 40, 45);   // a new word ","
    writer.addToken(" ", 50, 55);    // a lone space only ends the word
    writer.addToken("", 60, 65);     // nothing
    writer.addToken("x", 70, 72);    // starts a word after the space
    writer.endSegment(0, 100, "en");
    const auto doc = nlohmann::json::parse(writer.finish());
    const auto& words = doc.at(0).at("words");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].at("w"), "Hello,");
    EXPECT_DOUBLE_EQ(words[0].at("t0").get<double>(), 0.10);
    EXPECT_DOUBLE_EQ(words[0].at("t1").get<double>(), 0.35);
    EXPECT_EQ(words[1].at("w"), ",");
    EXPECT_EQ(words[2].at("w"), "x");
    EXPECT_DOUBLE_EQ(words[2].at("t0").get<double>(), 0.70);
}

// The word's start comes from its first token, 50, even though "b" starts at 30. The end is the
// largest of 50, 40, 30 and 45.
TEST(TranscriptDocument, WordEndIsTheLatestTimeOfItsTokens) {
    TranscriptWriter writer(10.0);
    writer.addToken(" a", 50, 40);  // end before start: the start counts
    writer.addToken("b", 30, 45);
    writer.endSegment(0, 100, nullptr);
    const auto word = nlohmann::json::parse(writer.finish()).at(0).at("words").at(0);
    EXPECT_DOUBLE_EQ(word.at("t0").get<double>(), 0.50);
    EXPECT_DOUBLE_EQ(word.at("t1").get<double>(), 0.50);
}

TEST(TranscriptDocument, SegmentsWithoutWordsAreLeftOut) {
    TranscriptWriter empty(5.0);
    empty.endSegment(0, 100, "en");
    EXPECT_EQ(empty.finish(), "[]");

    // The first segment holds only a space, so it has no words and is dropped. The one remaining
    // segment starts at 1.00.
    TranscriptWriter writer(5.0);
    writer.addToken(" ", 0, 10);
    writer.endSegment(0, 100, "en");
    writer.addToken(" word", 110, 130);
    writer.endSegment(100, 200, "en");
    const auto doc = nlohmann::json::parse(writer.finish());
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_DOUBLE_EQ(doc[0].at("t0").get<double>(), 1.00);
}

TEST(TranscriptDocument, TimesAreLimitedToTheAudio) {
    // whisper.cpp can end the last segment at its full 30 s window.
    TranscriptWriter writer(2.5);
    // With 2.5 s of audio, 240 to 3000 becomes 2.40 to 2.50 and 2900 clamps to 2.50. The segment's
    // −1 start clamps to 0.00.
    writer.addToken(" late", 240, 3000);
    writer.addToken(" after", 2900, 3000);
    writer.endSegment(-1, 3000, "en");
    EXPECT_EQ(writer.finish(),
              "[{\"t0\":0.00,\"t1\":2.50,\"words\":[{\"t0\":2.40,\"t1\":2.50,\"w\":\"late\"},"
              "{\"t0\":2.50,\"t1\":2.50,\"w\":\"after\"}],\"language\":\"en\"}]");
}

}  // namespace
