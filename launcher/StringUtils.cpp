/*
 * Prefix testing, splitting at a single character, and joining. For a one-character separator,
 * split and join undo each other: "a::b" splits to "a", "", "b" and joins back to "a::b".
 */
#include "StringUtils.h"

namespace quavora::strings {

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr is clamped to the text's length, so text shorter than the prefix never matches. An
    // empty prefix always matches.
    return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = text.find(separator, from);
        if (at == std::string::npos) {
            // The rest after the last separator is always kept, so "a:" gives "a" and "".
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes only between entries, so an empty vector gives an empty string.
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace quavora::strings
