// The Launcher's entry on Linux: finds the bundle from /proc/self/exe, the
// runtime's libjli.so, and the per-user configuration under ~/.config.
//
// The runtime's launch library may start this executable again: when the
// library path names a folder that holds a libjvm.so, it re-executes
// /proc/self/exe with its own argument vector (the options, the main jar or
// class and the application's arguments) after changing the library path.
// Before each launch the Launcher marks its environment with its process id;
// a start that finds its own process id there is that re-execution, and its
// arguments go to the runtime as they stand, not to the application.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AppLauncher.h"
#include "ErrorHandling.h"
#include "FileUtils.h"
#include "Log.h"
#include "PackageFile.h"
#include "SysInfo.h"
#include "app.h"

namespace {

using namespace quavora;

// Prepared by the first start-up; a second entry into main launches it again.
std::unique_ptr<Jvm> jvmLauncher;

constexpr char kLaunchMark[] = "QUAVORA_LAUNCHER_PROCESS";

std::string processMark() { return std::to_string(static_cast<long long>(::getpid())); }

// True when the runtime's launch library re-executed this process.
bool startedAgainByTheRuntime() {
    const char* mark = std::getenv(kLaunchMark);
    return mark != nullptr && processMark() == mark;
}

// The runtime's own argument vector, every argument after the program's name, untouched.
std::vector<std::string> runtimeArguments;

void launchJvm() { jvmLauncher->launch(); }

void initJvmLauncher() {
    const std::string executablePath = SysInfo::getProcessModulePath();
    // <root>/Contents/MacOS/Launcher
    const std::string bundleRoot = FileUtils::dirname(FileUtils::dirname(FileUtils::dirname(executablePath)));
    const std::string appDir = FileUtils::mkpath() << bundleRoot << "Contents/app";
    const std::string packageName = PackageFile::loadFromAppDir(appDir).getPackageName();

    const bool again = startedAgainByTheRuntime();
    AppLauncher launcher;
    launcher.setCommandArgs(again ? runtimeArguments : SysInfo::getCommandArgs())
        .setExecutablePath(executablePath)
        .setBundleRoot(bundleRoot)
        .addJvmLibName("Contents/Home/lib/libjli.so")
        .addJvmLibName("Contents/Home/lib/jli/libjli.so")
        .setAppDir(appDir)
        .setLibEnvVariableName("LD_LIBRARY_PATH")
        .setDefaultRuntimePath(FileUtils::mkpath() << bundleRoot << "Contents/runtime")
        .setInitJvmFromCmdlineOnly(again);

    if (!packageName.empty()) {
        try {
            const std::string home = SysInfo::getEnvVariable("HOME");
            if (!home.empty()) launcher.addCfgFileLookupDir(FileUtils::mkpath() << home << ".config" << packageName);
        } catch (const std::exception& e) {
            reportError(QUAVORA_SOURCE_POS, e);
        }
    }

    jvmLauncher = launcher.createJvmLauncher();
    jvmLauncher->addEnvVariable(kLaunchMark, processMark());
    jvmLauncher->launch();
}

}  // namespace

// A fresh nothrow_t rather than std::nothrow: referring to the runtime's object
// would copy it into the executable's exported symbols.
int main(int argc, char** argv) {
    if (jvmLauncher) return app::launch(std::nothrow_t{}, launchJvm);
    SysInfo::setCommandArgs(argc, argv);
    if (startedAgainByTheRuntime()) {
        try {
            for (int i = 1; i < argc && argv[i] != nullptr; ++i) runtimeArguments.emplace_back(argv[i]);
        } catch (...) {
            return 1;
        }
    }
    return app::launch(std::nothrow_t{}, initJvmLauncher);
}
