// Small text helpers of the launcher: message building, prefixes, splitting.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quavora::strings {

// Builds a message from parts of any printable type: any() << "a" << 3 << path.
class any {
public:
    template <class T>
    any& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    std::string str() const { return stream_.str(); }
    operator std::string() const { return str(); }

private:
    std::ostringstream stream_;
};

bool startsWith(std::string_view text, std::string_view prefix);

// Splits at every separator; "a::b" gives "a", "", "b" and "" gives one empty entry.
std::vector<std::string> split(const std::string& text, char separator);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace quavora::strings
