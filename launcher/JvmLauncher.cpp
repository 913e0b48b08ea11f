/*
 * Turns the Jvm description into runtime arguments and a flat launch block, then hands that block
 * to the runtime's JLI_Launch. initFromConfigFile appends arguments read from the configuration.
 * launch copies the description into a heap handle through exportLauncher, and
 * jvmLauncherCreateJvmlLauncherData measures, allocates and fills one block from it through the
 * API table, then closes the handle. layoutBlock both measures and fills, so the two sizes agree.
 * jvmLauncherStartJvm then exports the block's environment variables and calls JLI_Launch from the
 * opened library with the block's argv.
 */
#include "JvmLauncher.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CfgFile.h"
#include "Dll.h"
#include "FileUtils.h"
#include "Log.h"
#include "StringUtils.h"
#include "SysInfo.h"

namespace quavora {
namespace {

// What a launch-data handle points to.
struct JliLaunchData {
    std::string libPath;
    std::vector<std::string> args;
    std::vector<std::string> envNames;
    std::vector<std::string> envValues;
};

// Lays the block out piece by piece. With `block` null it only measures;
// otherwise it writes every piece. Both go through the same steps, so the
// measured size is the size that filling uses.
std::size_t layoutBlock(const JliLaunchData& d, char* block) {
    // The texts start right after the header; every piece then moves offset forward by its own
    // size.
    std::size_t offset = sizeof(JvmlLauncherData);
    const auto text = [&](const std::string& s) -> char* {
        // In measuring mode no memory is touched; the null it returns is only stored where callers
        // check for null first.
        char* at = block != nullptr ? block + offset : nullptr;
        if (block != nullptr) std::memcpy(at, s.c_str(), s.size() + 1);
        offset += s.size() + 1;
        return at;
    };
    // An empty array takes no room (and no padding) so that the block ends
    // exactly at the end of its last text.
    const auto pointers = [&](std::size_t count) -> char** {
        // Rounds offset up to a pointer boundary: with alignment 8, offset 45 becomes (45 + 7) / 8
        // * 8 = 48, while 48 stays 48.
        if (count > 0) offset = (offset + alignof(char*) - 1) / alignof(char*) * alignof(char*);
        char** at = block != nullptr ? reinterpret_cast<char**>(block + offset) : nullptr;
        offset += count * sizeof(char*);
        return at;
    };
    const auto texts = [&](char** array, const std::vector<std::string>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            char* at = text(values[i]);
            if (array != nullptr) array[i] = at;
        }
    };

    auto* header = reinterpret_cast<JvmlLauncherData*>(block);
    const char* libPath = text(d.libPath);
    // One extra slot holds argv's null terminator, so even an empty argument list takes one
    // pointer and its padding.
    char** argv = pointers(d.args.size() + 1);
    texts(argv, d.args);
    if (argv != nullptr) argv[d.args.size()] = nullptr;
    char** envNames = pointers(d.envNames.size());
    texts(envNames, d.envNames);
    char** envValues = pointers(d.envValues.size());
    texts(envValues, d.envValues);

    // The header is written last, once the address of every piece is known.
    if (header != nullptr) {
        header->libPath = libPath;
        header->argc = static_cast<int32_t>(d.args.size());
        header->envCount = static_cast<int32_t>(d.envNames.size());
        header->argv = argv;
        header->envNames = envNames;
        header->envValues = envValues;
    }
    // The final offset is the total number of bytes used, which blockSize reports and
    // initJvmlLauncherData requires of the buffer.
    return offset;
}

int32_t blockSize(const JliLaunchData& d) {
    // Names and values are laid out as parallel arrays that share one envCount, so their counts
    // must match.
    if (d.envNames.size() != d.envValues.size()) QUAVORA_THROW("Environment names and values differ in number");
    // The counts are stored in the int32_t fields argc and envCount.
    if (d.args.size() >= INT32_MAX || d.envNames.size() >= INT32_MAX) QUAVORA_THROW("Too many launch arguments");
    const std::size_t size = layoutBlock(d, nullptr);
    // The size is returned through int32_t, with -1 meaning failure to callers.
    if (size > INT32_MAX) QUAVORA_THROW("Launch data of " << size << " bytes is too large");
    return static_cast<int32_t>(size);
}

// Deletes the JliLaunchData made by exportLauncher; the handle must not be used afterwards.
void closeHandle(JvmlLauncherHandle handle) { delete static_cast<JliLaunchData*>(handle); }

// Exceptions must not cross this C entry point, so they are logged and turned into -1.
int32_t getJvmlLauncherDataSize(JvmlLauncherHandle handle) {
    try {
        const int32_t size = blockSize(*static_cast<const JliLaunchData*>(handle));
        LOG_TRACE("Need " << size << " bytes for JvmlLauncherData buffer");
        return size;
    } catch (const std::exception& e) {
        reportError(QUAVORA_SOURCE_POS, e);
    } catch (...) {
        reportUnknownError(QUAVORA_SOURCE_POS);
    }
    return -1;
}

// Recomputes the needed size instead of trusting the caller, and returns null without writing
// anything when the buffer is null or too small.
JvmlLauncherData* initJvmlLauncherData(JvmlLauncherHandle handle, void* buffer, int32_t size) {
    try {
        const auto& d = *static_cast<const JliLaunchData*>(handle);
        const int32_t needed = blockSize(d);
        if (buffer == nullptr || size < needed) return nullptr;
        layoutBlock(d, static_cast<char*>(buffer));
        LOG_TRACE("Initialized " << needed << " bytes at " << buffer << " address");
        return static_cast<JvmlLauncherData*>(buffer);
    } catch (const std::exception& e) {
        reportError(QUAVORA_SOURCE_POS, e);
    } catch (...) {
        reportUnknownError(QUAVORA_SOURCE_POS);
    }
    return nullptr;
}

// Releases the block with free, matching the malloc in jvmLauncherCreateJvmlLauncherData.
struct FreeBlock {
    void operator()(JvmlLauncherData* block) const { std::free(block); }
};

}  // namespace

// The order matters: the runtime treats whatever follows the main module, class or jar as
// application arguments, so every option has to come before them.
Jvm& Jvm::initFromConfigFile(const CfgFile& cfg) {
    const CfgFile::Properties& app = cfg.getProperties(SectionName::Application);

    if (const auto it = app.find(PropertyName::modulepath); it != app.end()) {
        // Each modulepath value produces its own "--module-path" pair.
        for (const auto& path : it->second) addArgument("--module-path").addArgument(path);
    }
    // A main jar and a main class together: the class is started, with the
    // jar at the end of the class path ("-jar" would make the runtime take the
    // class for the application's first argument).
    const auto mainJar = app.find(PropertyName::mainjar);
    const auto mainClass = app.find(PropertyName::mainclass);
    const bool jarOnClassPath = mainJar != app.end() && mainClass != app.end();
    if (const auto it = app.find(PropertyName::classpath); it != app.end() || jarOnClassPath) {
        std::vector<std::string> entries;
        // Example: classpath values "a.jar" and "lib/b.jar", plus a main jar "m.jar" and a main
        // class, give -classpath "a.jar:lib/b.jar:m.jar".
        if (it != app.end()) entries = it->second;
        if (jarOnClassPath) entries.push_back(CfgFile::asString(*mainJar));
        addArgument("-classpath").addArgument(strings::join(entries, ":"));
    }
    if (const auto it = app.find(PropertyName::splash); it != app.end()) {
        // When the property is repeated, asString takes its last value.
        const std::string splash = CfgFile::asString(*it);
        if (FileUtils::isFileExists(splash)) {
            addArgument("-splash:" + splash);
        } else {
            LOG_WARNING("Splash property ignored. File \"" << splash << "\" not found");
        }
    }
    const CfgFile::Properties& javaOptions = cfg.getProperties(SectionName::JavaOptions);
    if (const auto it = javaOptions.find(PropertyName::javaOptions); it != javaOptions.end()) {
        for (const auto& option : it->second) addArgument(option);
    }
    addArgument("-Dquavora.app-path=" + SysInfo::getProcessModulePath());
    if (const auto it = app.find(PropertyName::mainmodule); it != app.end()) {
        addArgument("-m").addArgument(CfgFile::asString(*it));
    }
    // A main class takes precedence over a main jar; with only a main jar, "-jar" makes the
    // runtime read the class from that jar.
    if (mainClass != app.end()) {
        addArgument(CfgFile::asString(*mainClass));
    } else if (mainJar != app.end()) {
        addArgument("-jar").addArgument(CfgFile::asString(*mainJar));
    }
    const CfgFile::Properties& argOptions = cfg.getProperties(SectionName::ArgOptions);
    if (const auto it = argOptions.find(PropertyName::arguments); it != argOptions.end()) {
        for (const auto& arg : it->second) addArgument(arg);
    }
    return *this;
}

JvmlLauncherHandle Jvm::exportLauncher() const {
    // Copies every field, so the handle does not depend on this Jvm afterwards; whoever calls
    // closeHandle owns it.
    return new JliLaunchData{libPath_, args_, envNames_, envValues_};
}

void Jvm::launch() {
    const std::unique_ptr<JvmlLauncherData, FreeBlock> block(
        jvmLauncherCreateJvmlLauncherData(jvmLauncherGetAPI(), exportLauncher(), nullptr));
    if (!block) QUAVORA_THROW("Failed to launch JVM");

    LOG_TRACE("JVM library: \"" << libPath_ << "\"");
    // jli keeps the library loaded until launch returns, because launchFunction points into it.
    const Dll jli(libPath_);
    const auto launchFunction = reinterpret_cast<JvmlLaunchFunction>(jli.getFunction("JLI_Launch"));
    // The runtime has started and already said what went wrong (the
    // application's exception, a class it could not load, a virtual machine
    // it could not create); the Launcher only adds how it ended.
    if (const int status = jvmLauncherStartJvm(block.get(), launchFunction); status != 0)
        QUAVORA_THROW("Java runtime ended with exit status " << status);
}

}  // namespace quavora

extern "C" {

JvmlLauncherAPI* jvmLauncherGetAPI(void) {
    // One static table for the process; callers keep only its address.
    static JvmlLauncherAPI api = {&quavora::closeHandle, &quavora::getJvmlLauncherDataSize,
                                  &quavora::initJvmlLauncherData};
    return &api;
}

JvmlLauncherData* jvmLauncherCreateJvmlLauncherData(JvmlLauncherAPI* api, JvmlLauncherHandle handle,
                                                     int32_t* size) {
    // With a null handle or API the handle is not closed.
    if (handle == nullptr || api == nullptr) return nullptr;
    JvmlLauncherData* result = nullptr;
    void* buffer = nullptr;
    const int32_t dataSize = api->getJvmlLauncherDataSize(handle);
    // A size of -1 from a failed measurement skips allocation, but the handle is still closed
    // below.
    if (dataSize >= 1) {
        buffer = std::malloc(static_cast<std::size_t>(dataSize));
        if (buffer == nullptr) {
            jvmLauncherLog("%s", std::strerror(errno));
        } else {
            result = api->initJvmlLauncherData(handle, buffer, dataSize);
            if (result != nullptr && size != nullptr) *size = dataSize;
        }
    }
    api->closeHandle(handle);
    // On a failed fill the buffer is released here; on success the caller owns it and must free it
    // with free.
    if (result == nullptr) std::free(buffer);
    return result;
}

int jvmLauncherStartJvm(JvmlLauncherData* data, JvmlLaunchFunction launch) {
    jvmLauncherLog("jli lib: [%s]", data->libPath);
    for (int i = 0; i < data->argc; ++i) jvmLauncherLog("jli arg[%d]: [%s]", i, data->argv[i]);
    for (int i = 0; i < data->envCount; ++i)
        jvmLauncherLog("env var[%d]: %s=[%s]", i, data->envNames[i], data->envValues[i]);
    for (int i = 0; i < data->envCount; ++i) {
        // The third argument 1 overwrites existing variables; a failed setenv is only logged, and
        // the launch goes on.
        if (::setenv(data->envNames[i], data->envValues[i], 1) != 0) jvmLauncherLog("setenv(%d) failed", i);
    }
    // Only argc and argv carry data; the rest are zero counts, null arrays, empty version texts,
    // the name "java" and zero flags.
    return launch(data->argc, data->argv, 0, nullptr, 0, nullptr, "", "", "java", "java", 0, 0, 0, 0);
}

void jvmLauncherLog(const char* format, ...) {
    const char* debug = std::getenv("QUAVORA_LAUNCHER_DEBUG");
    // Logging is on only when the variable is exactly "true"; "TRUE" or "1" leave it off.
    if (debug == nullptr || std::strcmp(debug, "true") != 0) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // extern "C"
