// The launch description of the Java runtime, the flat launch block that
// carries it, and the plain functions the Launcher exports around it.
#pragma once

#include <cstdint>

#include "ErrorHandling.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JVM_LAUNCHER_EXPORT __attribute__((visibility("default")))

// One block from malloc, released by its receiver with free. The header is
// followed by the library path text, the argv pointer array (argc + 1 entries,
// the last null), the argument texts, the envNames pointer array, the name
// texts, the envValues pointer array and the value texts. Pointer arrays are
// aligned for pointers; every pointer points into the block.
typedef struct {
    const char* libPath;
    int32_t argc;
    int32_t envCount;
    char** argv;
    char** envNames;
    char** envValues;
} JvmlLauncherData;

typedef void* JvmlLauncherHandle;

typedef struct {
    void (*closeHandle)(JvmlLauncherHandle handle);
    // Bytes needed for the handle's block, -1 on failure.
    int32_t (*getJvmlLauncherDataSize)(JvmlLauncherHandle handle);
    // Fills `buffer`; null when `size` is too small or on failure.
    JvmlLauncherData* (*initJvmlLauncherData)(JvmlLauncherHandle handle, void* buffer, int32_t size);
} JvmlLauncherAPI;

// The runtime's launch entry point, JLI_Launch.
typedef int (*JvmlLaunchFunction)(int argc, char** argv, int jargc, const char** jargv, int appclassc,
                                  const char** appclassv, const char* fullversion, const char* dotversion,
                                  const char* pname, const char* lname, unsigned char javaargs,
                                  unsigned char cpwildcard, unsigned char javaw, int ergo);

JVM_LAUNCHER_EXPORT JvmlLauncherAPI* jvmLauncherGetAPI(void);

// Measures, allocates and fills the block of `handle`, then closes the handle.
// Null for a null handle or on failure; the size goes to `size` when not null.
JVM_LAUNCHER_EXPORT JvmlLauncherData* jvmLauncherCreateJvmlLauncherData(JvmlLauncherAPI* api,
                                                                         JvmlLauncherHandle handle, int32_t* size);

// Sets the block's environment variables and calls `launch` with its arguments.
JVM_LAUNCHER_EXPORT int jvmLauncherStartJvm(JvmlLauncherData* data, JvmlLaunchFunction launch);

// printf to standard error, with a line feed, only when QUAVORA_LAUNCHER_DEBUG is "true".
JVM_LAUNCHER_EXPORT void jvmLauncherLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace quavora {

class CfgFile;

class Jvm {
public:
    Jvm& setPath(const std::string& libPath) {
        libPath_ = libPath;
        return *this;
    }
    const std::string& getPath() const { return libPath_; }

    Jvm& addArgument(const std::string& value) {
        args_.push_back(value);
        return *this;
    }
    const std::vector<std::string>& getArguments() const { return args_; }

    Jvm& addEnvVariable(const std::string& name, const std::string& value) {
        envNames_.push_back(name);
        envValues_.push_back(value);
        return *this;
    }
    const std::vector<std::string>& getEnvNames() const { return envNames_; }
    const std::vector<std::string>& getEnvValues() const { return envValues_; }

    // Appends the runtime arguments that the configuration describes.
    Jvm& initFromConfigFile(const CfgFile& cfg);

    // Builds the block, opens the library and calls JLI_Launch; raises
    // "Failed to launch JVM" when the block cannot be built, and "Java runtime
    // ended with exit status N" when JLI_Launch returns N other than 0.
    void launch();

    // A heap copy of the description as a launch-data handle (closeHandle frees it).
    JvmlLauncherHandle exportLauncher() const;

private:
    std::string libPath_;
    std::vector<std::string> args_;
    std::vector<std::string> envNames_;
    std::vector<std::string> envValues_;
};

}  // namespace quavora
#endif
