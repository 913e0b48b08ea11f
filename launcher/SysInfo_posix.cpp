// Process arguments, environment and symbolic links on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ErrorHandling.h"
#include "FileUtils.h"
#include "StringUtils.h"
#include "SysInfo.h"

namespace quavora::SysInfo {
namespace {
// Only main's pointers are kept, not copies. Until setCommandArgs runs, getCommandArgs returns an
// empty list.
int savedArgc = 0;
char** savedArgv = nullptr;
}  // namespace

void setCommandArgs(int argc, char** argv) {
    savedArgc = argc;
    savedArgv = argv;
}

std::vector<std::string> getCommandArgs() {
    std::vector<std::string> args;
    for (int i = 1; i < savedArgc; ++i) {
        // A null entry ends the scan even when savedArgc counts further.
        if (savedArgv[i] == nullptr) break;
        if (strings::startsWith(savedArgv[i], "-psn_")) continue;
        args.emplace_back(savedArgv[i]);
    }
    return args;
}

std::string getRealPath(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself rather than its target, and a path that does not exist raises
    // an error.
    if (::lstat(path.c_str(), &st) != 0) QUAVORA_THROW("lstat(" << path << ") failed. Error: " << lastCRTError());
    if (!S_ISLNK(st.st_mode)) return path;
    // Grow the buffer until the whole target fits.
    std::string target(256, '\0');
    for (;;) {
        // Same growth loop as for the executable's path, because readlink gives no sign that it
        // truncated.
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) QUAVORA_THROW("readlink(" << path << ") failed. Error: " << lastCRTError());
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    // Only one level of link is followed, so a target that is itself a link is returned as it is.
    // A relative target is joined to the link's folder, and an empty target comes back empty.
    if (!target.empty() && target.front() != '/') return FileUtils::combinePath(FileUtils::dirname(path), target);
    return target;
}

bool isEnvVariableSet(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

std::string getEnvVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // A variable that is set but empty returns the empty string rather than raising.
    if (value == nullptr) QUAVORA_THROW("getenv(" << name << ") failed. Variable not set");
    return value;
}

std::string getEnvVariable(const std::string& name, const std::string& defaultValue) {
    const char* value = std::getenv(name.c_str());
    // An empty value is returned as it is; only an unset variable gets the default.
    return value == nullptr ? defaultValue : std::string(value);
}

}  // namespace quavora::SysInfo
