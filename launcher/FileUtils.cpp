/*
 * Path text helpers that accept slash or backslash as separators but always join with a slash.
 */
#include "FileUtils.h"

namespace quavora::FileUtils {

bool isDirSeparator(char c) { return c == '/' || c == '\\'; }

std::string dirname(const std::string& path) {
    std::string p = path;
    // The trailing "/." is removed before the parent is taken: "/opt/app/." gives "/opt", as
    // "/opt/app" would.
    if (p.size() >= 2 && p.back() == '.' && isDirSeparator(p[p.size() - 2])) p.resize(p.size() - 2);
    const auto at = p.find_last_of("/\\");
    if (at == std::string::npos) return std::string();
    std::string dir = p.substr(0, at);
    while (!dir.empty() && isDirSeparator(dir.back())) dir.pop_back();
    return dir;
}

std::string basename(const std::string& path) {
    const auto at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string combinePath(const std::string& a, const std::string& b) {
    if (b.empty()) return a;
    if (a.empty()) return b;
    std::string out = a;
    while (!out.empty() && isDirSeparator(out.back())) out.pop_back();
    out += '/';
    // Only one leading separator of b is dropped, so "a/" with "/b" gives "a/b".
    out += isDirSeparator(b.front()) ? b.substr(1) : b;
    return out;
}

}  // namespace quavora::FileUtils
