// File system queries on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "ErrorHandling.h"
#include "FileUtils.h"

namespace quavora::FileUtils {

bool isFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string toAbsolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    // getcwd allocates a buffer of the size it needs.
    const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) QUAVORA_THROW("getcwd() failed. Error: " << lastCRTError());
    if (*cwd == '\0') QUAVORA_THROW("getcwd() returned empty string");
    return combinePath(cwd.get(), path);
}

}  // namespace quavora::FileUtils
