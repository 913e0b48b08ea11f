// The transcription result: a JSON array of segments, each with its time span,
// its words with their own spans, and the language, written without any
// whitespace. Times are whisper.cpp's centisecond counts shown as seconds with
// two decimals and a point, whatever the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quavora {

// Appends s as a JSON string: between double quotes, byte by byte; tab, line
// feed, carriage return, quote and backslash get their short escapes, other
// bytes below 0x20 "\u00XX" (lower-case hex), every other byte is unchanged.
void appendQuoted(std::string& out, std::string_view s);

// Appends seconds with exactly two decimals and a point ("%.2f" in the C locale).
void appendSeconds(std::string& out, double seconds);

// Builds the document one segment at a time. Words are split only where a
// token's text begins with a space; a token without one (punctuation) stays
// attached to the word before it. Segments that end up without words are
// left out. Every time is limited to the audio, 0 to limitSeconds.
class TranscriptWriter {
public:
    explicit TranscriptWriter(double limitSeconds);

    // One text token of the current segment: its text, the time it starts the
    // word at (if it is the word's first token) and the end time of its own
    // span, both in centiseconds.
    void addToken(std::string_view text, int64_t start, int64_t end);

    // Closes the current segment with its span (centiseconds) and language
    // (null or empty when whisper.cpp names none).
    void endSegment(int64_t t0, int64_t t1, const char* language);

    // The whole document; the writer is spent afterwards.
    std::string finish();

private:
    void flushWord();
    void appendTime(std::string& out, int64_t centiseconds) const;

    double limit_;
    std::string document_ = "[";
    bool anySegment_ = false;
    // Word builder of the current segment.
    std::string word_;
    int64_t wordStart_ = -1;
    int64_t wordEnd_ = -1;
    std::string words_;
    bool anyWord_ = false;
};

}  // namespace quavora
