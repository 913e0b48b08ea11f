// UTF-16 to UTF-8 conversion of Java strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/jni_support.h"

namespace {

// The length passed is the count of UTF-16 units, not of bytes.
std::string convert(const std::vector<jchar>& units) {
    return quavora::jni::utf8FromUtf16(units.data(), units.size());
}

// A valid surrogate pair becomes one four-byte sequence: 0xD83C, 0xDFB5 gives 0x10000 + (0x3C <<
// 10) + 0x3B5 = 0x1F3B5. Lone or reversed surrogates are not rejected; each becomes its own
// three-byte sequence. NUL stays a single zero byte.
TEST(Utf8FromUtf16, Table) {
    struct Case {
        const char* what;
        std::vector<jchar> in;
        std::string out;
    } cases[] = {
        {"ascii", {'a', 'b'}, "ab"},
        {"empty", {}, ""},
        {"nul is one zero byte", {'a', 0, 'b'}, std::string("a\0b", 3)},
        {"two bytes", {0xE9}, "\xC3\xA9"},
        {"three bytes", {0x20AC}, "\xE2\x82\xAC"},
        {"pair gives four bytes", {0xD83C, 0xDFB5}, "\xF0\x9F\x8E\xB5"},
        {"lone high then letter", {0xD83C, 'x'}, "\xED\xA0\xBC" "x"},
        {"high in last position", {'x', 0xD83C}, "x\xED\xA0\xBC"},
        {"lone low", {0xDFB5, 'y'}, "\xED\xBE\xB5" "y"},
        {"low then high is not a pair", {0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
        {"highest code point", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    };
    // The strings are compared whole, embedded zeros included, which is why the NUL case builds
    // its expected value with an explicit length of 3.
    for (const auto& c : cases) EXPECT_EQ(convert(c.in), c.out) << c.what;
}

}  // namespace
