// libFuzzer entry: the input is written as a launcher configuration file and
// as a ".package" file, then read back with macro expansion. Launcher errors
// are expected results; crashes, sanitizer reports and hangs are faults.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CfgFile.h"
#include "ErrorHandling.h"
#include "Log.h"
#include "PackageFile.h"

using namespace quavora;

namespace {

// Removes the work folder when the fuzzer exits.
struct WorkDirCleanup {
    std::string dir;
    ~WorkDirCleanup() {
        if (dir.empty()) return;
        unlink((dir + "/Launcher.cfg").c_str());
        unlink((dir + "/.package").c_str());
        rmdir(dir.c_str());
    }
};
WorkDirCleanup cleanup;

std::string workDir() {
    // Memory-backed when the system has /dev/shm: every input is written twice.
    static const std::string dir = [] {
        char shm[] = "/dev/shm/qx-launcher-fuzz-XXXXXX";
        if (mkdtemp(shm) != nullptr) return std::string(shm);
        char pattern[] = "/tmp/qx-launcher-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        return std::string(pattern);
    }();
    cleanup.dir = dir;
    return dir;
}

void writeAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NopLogAppender quiet;
    Logger::defaultLogger().setAppender(&quiet);
    const std::string dir = workDir();

    const std::string cfgPath = dir + "/Launcher.cfg";
    writeAll(cfgPath, data, size);
    try {
        const CfgFile cfg = CfgFile::load(cfgPath).expandMacros(
            // A chain ($BINDIR names $ROOTDIR) and a replacement holding its own name.
            {{"$APPDIR", "/r/Contents/app"}, {"$BINDIR", "$ROOTDIR/Contents/MacOS"}, {"$ROOTDIR", "/r$ROOTDIR"}});
        for (const auto* section : {&SectionName::Application, &SectionName::JavaOptions, &SectionName::ArgOptions}) {
            for (const auto& property : cfg.getProperties(*section)) {
                (void)CfgFile::asString(property);
                (void)CfgFile::asPathList(property);
            }
        }
    } catch (const JpErrorBase&) {
    }

    writeAll(dir + "/.package", data, size);
    try {
        (void)PackageFile::loadFromAppDir(dir);
    } catch (const JpErrorBase&) {
    }
    return 0;
}
