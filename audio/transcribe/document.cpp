/*
 * Builds the JSON transcript text piece by piece. addToken gathers token texts into a pending
 * word, flushWord writes that word into the current segment's word list, endSegment wraps that
 * list into a segment object on document_, and finish closes the array. The pending word is open
 * while word_ is non-empty; wordStart_ and wordEnd_ are -1 when no word is open. anyWord_ and
 * anySegment_ decide where commas go. Tokens of a segment are followed by its endSegment, and
 * finish comes once at the end because it moves document_ out.
 */
#include "transcribe/document.h"

#include <algorithm>
#include <charconv>

namespace quavora {

void appendQuoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (byte) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void appendSeconds(std::string& out, double seconds) {
    // to_chars never consults the locale; fixed with precision 2 rounds like
    // printf's "%.2f".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 2);
    // When to_chars reports an error, the end pointer is the buffer start, so nothing is appended.
    out.append(buffer, result.ec == std::errc() ? result.ptr : buffer);
}

// Negative limits become 0, and so does NaN, because std::max keeps its first argument when the
// comparison is false.
TranscriptWriter::TranscriptWriter(double limitSeconds) : limit_(std::max(0.0, limitSeconds)) {}

void TranscriptWriter::appendTime(std::string& out, int64_t centiseconds) const {
    double seconds = static_cast<double>(centiseconds) * 0.01;
    // Negative centisecond counts clamp to 0. The limit then caps the value, e.g. 1234 with a
    // limit of 10.0 gives 12.34, written as "10.00".
    if (!(seconds > 0.0)) seconds = 0.0;  // never "-0.00"
    appendSeconds(out, std::min(seconds, limit_));
}

void TranscriptWriter::addToken(std::string_view text, int64_t start, int64_t end) {
    if (text.empty()) return;
    // A leading space closes the pending word first and is dropped; a token that is only " "
    // closes the word and adds nothing.
    if (text.front() == ' ') {
        flushWord();
        text.remove_prefix(1);
        if (text.empty()) return;
    }
    if (wordStart_ == -1) wordStart_ = start;
    // The end is the largest time seen among the word's tokens, e.g. tokens (100,120) then
    // (118,150) give t0 1.00 and t1 1.50.
    wordEnd_ = std::max({wordEnd_, start, end});
    word_.append(text);
}

void TranscriptWriter::flushWord() {
    if (word_.empty()) return;
    if (anyWord_) words_.push_back(',');
    words_ += "{\"t0\":";
    appendTime(words_, wordStart_);
    words_ += ",\"t1\":";
    appendTime(words_, wordEnd_);
    words_ += ",\"w\":";
    appendQuoted(words_, word_);
    words_.push_back('}');
    anyWord_ = true;
    word_.clear();
    wordStart_ = -1;
    wordEnd_ = -1;
}

void TranscriptWriter::endSegment(int64_t t0, int64_t t1, const char* language) {
    flushWord();
    // A segment with no words is dropped, but its word list is still cleared below.
    if (anyWord_) {
        if (anySegment_) document_.push_back(',');
        document_ += "{\"t0\":";
        appendTime(document_, t0);
        document_ += ",\"t1\":";
        appendTime(document_, t1);
        document_ += ",\"words\":[";
        document_ += words_;
        document_.push_back(']');
        if (language != nullptr && *language != '\0') {
            document_ += ",\"language\":";
            appendQuoted(document_, language);
        }
        document_.push_back('}');
        anySegment_ = true;
    }
    words_.clear();
    anyWord_ = false;
}

std::string TranscriptWriter::finish() {
    // With no segments the result is "[]".
    document_.push_back(']');
    return std::move(document_);
}

}  // namespace quavora
