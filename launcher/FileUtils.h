// Path text helpers; "/" and "\" both count as directory separators.
#pragma once

#include <string>

namespace quavora::FileUtils {

bool isDirSeparator(char c);

// The text before the last separator, trailing separators removed; a trailing
// "/." is dropped first; no separator gives "".
std::string dirname(const std::string& path);

// The text after the last separator.
std::string basename(const std::string& path);

// a when b is empty, b when a is empty, else a + "/" + b with the separators
// at the join collapsed to one.
std::string combinePath(const std::string& a, const std::string& b);

// True when stat succeeds (files and directories alike).
bool isFileExists(const std::string& path);

// The path made absolute against the current directory ("" gives the directory).
std::string toAbsolutePath(const std::string& path);

// Builds a path from parts: mkpath() << root << "Contents/app".
class mkpath {
public:
    mkpath& operator<<(const std::string& part) {
        path_ = combinePath(path_, part);
        return *this;
    }
    operator std::string() const { return path_; }
    const std::string& str() const { return path_; }

private:
    std::string path_;
};

}  // namespace quavora::FileUtils
