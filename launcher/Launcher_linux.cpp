// The Launcher's entry on Linux: finds the bundle from /proc/self/exe, the
// runtime's libjli.so, and the per-user configuration under ~/.config.
#include <memory>
#include <new>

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

void launchJvm() { jvmLauncher->launch(); }

void initJvmLauncher() {
    const std::string executablePath = SysInfo::getProcessModulePath();
    // <root>/Contents/MacOS/Launcher
    const std::string bundleRoot = FileUtils::dirname(FileUtils::dirname(FileUtils::dirname(executablePath)));
    const std::string appDir = FileUtils::mkpath() << bundleRoot << "Contents/app";
    const std::string packageName = PackageFile::loadFromAppDir(appDir).getPackageName();

    AppLauncher launcher;
    launcher.setCommandArgs(SysInfo::getCommandArgs())
        .setExecutablePath(executablePath)
        .setBundleRoot(bundleRoot)
        .addJvmLibName("Contents/Home/lib/libjli.so")
        .addJvmLibName("Contents/Home/lib/jli/libjli.so")
        .setAppDir(appDir)
        .setLibEnvVariableName("LD_LIBRARY_PATH")
        .setDefaultRuntimePath(FileUtils::mkpath() << bundleRoot << "Contents/runtime")
        .setInitJvmFromCmdlineOnly(false);

    if (!packageName.empty()) {
        try {
            const std::string home = SysInfo::getEnvVariable("HOME");
            if (!home.empty()) launcher.addCfgFileLookupDir(FileUtils::mkpath() << home << ".config" << packageName);
        } catch (const std::exception& e) {
            reportError(QUAVORA_SOURCE_POS, e);
        }
    }

    jvmLauncher = launcher.createJvmLauncher();
    jvmLauncher->launch();
}

}  // namespace

// A fresh nothrow_t rather than std::nothrow: referring to the runtime's object
// would copy it into the executable's exported symbols.
int main(int argc, char** argv) {
    if (jvmLauncher) return app::launch(std::nothrow_t{}, launchJvm);
    SysInfo::setCommandArgs(argc, argv);
    return app::launch(std::nothrow_t{}, initJvmLauncher);
}
