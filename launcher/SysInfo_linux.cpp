// The executable's own path on Linux, from /proc/self/exe.
#include <unistd.h>

#include "ErrorHandling.h"
#include "FileUtils.h"
#include "SysInfo.h"

namespace quavora::SysInfo {

std::string getProcessModulePath() {
    std::string path(256, '\0');
    for (;;) {
        // readlink writes no terminating zero and silently truncates. A result that fills the
        // whole buffer may be cut off, so the buffer doubles (256, 512, …) until the count is
        // smaller than the size.
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) QUAVORA_THROW("readlink(/proc/self/exe) failed. Error: " << lastCRTError());
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    // The link's target is resolved once more through getRealPath and then made absolute.
    return FileUtils::toAbsolutePath(getRealPath(path));
}

}  // namespace quavora::SysInfo
