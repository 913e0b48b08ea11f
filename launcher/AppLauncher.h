// The start-up settings: where the bundle, its configuration and its runtime
// are, and how the runtime's launch description is made from them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "JvmLauncher.h"

namespace quavora {

class AppLauncher {
public:
    AppLauncher& setCommandArgs(const std::vector<std::string>& v) { commandArgs_ = v; return *this; }
    AppLauncher& setExecutablePath(const std::string& v) { executablePath_ = v; return *this; }
    AppLauncher& setDefaultRuntimePath(const std::string& v) { defaultRuntimeDir_ = v; return *this; }
    AppLauncher& setAppDir(const std::string& v) { appDir_ = v; return *this; }
    AppLauncher& setLibEnvVariableName(const std::string& v) { libraryPathVar_ = v; return *this; }
    AppLauncher& setBundleRoot(const std::string& v) { bundleRoot_ = v; return *this; }
    AppLauncher& setInitJvmFromCmdlineOnly(bool v) { argsOnly_ = v; return *this; }
    // Launch library names relative to the runtime folder, tried in order.
    AppLauncher& addJvmLibName(const std::string& v) { jvmLibNames_.push_back(v); return *this; }
    // Folders searched, in order, for the configuration file before appDir.
    AppLauncher& addCfgFileLookupDir(const std::string& v) { cfgLookupDirs_.push_back(v); return *this; }

    const std::string& appDir() const { return appDir_; }

    // Finds and reads the configuration and the runtime; the description of
    // the runtime launch.
    std::unique_ptr<Jvm> createJvmLauncher() const;

private:
    std::string cfgFilePath() const;

    std::vector<std::string> commandArgs_;
    std::string executablePath_;
    std::string defaultRuntimeDir_;
    std::string appDir_;
    std::string libraryPathVar_;
    std::string bundleRoot_;
    std::vector<std::string> jvmLibNames_;
    std::vector<std::string> cfgLookupDirs_;
    bool argsOnly_ = false;
};

}  // namespace quavora
