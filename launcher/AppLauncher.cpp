/*
 * Builds the runtime launch description: cfgFilePath picks the configuration file, and
 * createJvmLauncher loads it with $APPDIR, $BINDIR and $ROOTDIR expanded, lets non-empty
 * command-line arguments replace its arguments, puts the application folder on the library search
 * variable, finds the launch library in the configured or default runtime folder, then starts from
 * the command line alone or from the configuration. The setters must have been called first, and
 * createJvmLauncher throws when no launch library or main entry is found.
 */
#include "AppLauncher.h"

#include <algorithm>

#include "CfgFile.h"
#include "ErrorHandling.h"
#include "FileUtils.h"
#include "Log.h"
#include "StringUtils.h"
#include "SysInfo.h"

namespace quavora {

// The first lookup folder holding "<executable base name>.cfg" wins; when none does, the path
// under appDir is returned whether or not that file exists.
std::string AppLauncher::cfgFilePath() const {
    const std::string fileName = FileUtils::basename(executablePath_) + ".cfg";
    for (const auto& dir : cfgLookupDirs_) {
        const std::string candidate = FileUtils::mkpath() << dir << fileName;
        LOG_TRACE("Check [" << candidate << "] file exit");
        if (FileUtils::isFileExists(candidate)) return candidate;
    }
    return FileUtils::mkpath() << appDir_ << fileName;
}

std::unique_ptr<Jvm> AppLauncher::createJvmLauncher() const {
    const std::string cfgPath = cfgFilePath();
    LOG_TRACE("Launcher config file path: \"" << cfgPath << "\"");

    CfgFile cfg = CfgFile::load(cfgPath).expandMacros({
        {"$APPDIR", appDir_},
        {"$BINDIR", FileUtils::dirname(executablePath_)},
        {"$ROOTDIR", bundleRoot_},
    });
    if (!commandArgs_.empty()) cfg.setPropertyValue(SectionName::ArgOptions, PropertyName::arguments, commandArgs_);
    auto jvm = std::make_unique<Jvm>();

    // The application folder joins the library search path unless it is already an entry.
    const bool libraryPathSet = SysInfo::isEnvVariableSet(libraryPathVar_);
    const std::string libraryPath = SysInfo::getEnvVariable(libraryPathVar_, std::string());
    const auto entries = strings::split(libraryPath, ':');
    // Entries are compared exactly, so with "/a:/app" and appDir "/app" nothing is added, but
    // "/app/" would not match and "/app" would be appended.
    if (std::find(entries.begin(), entries.end(), appDir_) == entries.end()) {
        // No empty entry is added: the loader would read it as the current folder.
        jvm->addEnvVariable(libraryPathVar_, libraryPathSet && !libraryPath.empty() ? libraryPath + ":" + appDir_
                                                                                    : appDir_);
    }

    std::string runtimeDir;
    // Kept as a reference because the main-entry check below reads the same section.
    const CfgFile::Properties& app = cfg.getProperties(SectionName::Application);
    if (const auto it = app.find(PropertyName::runtime); it != app.end()) {
        runtimeDir = CfgFile::asString(*it);
    } else {
        runtimeDir = defaultRuntimeDir_;
        LOG_TRACE("Property \"" << PropertyName::runtime.name() << "\" not found in \""
                                << SectionName::Application.name() << "\" section of launcher config file."
                                << " Using Java runtime from \"" << runtimeDir << "\" directory");
    }

    std::string libPath;
    // Names are tried in the order they were added; with no names libPath stays empty and the
    // throw follows.
    for (const auto& name : jvmLibNames_) {
        const std::string candidate = FileUtils::mkpath() << runtimeDir << name;
        if (FileUtils::isFileExists(candidate)) {
            libPath = candidate;
            break;
        }
    }
    if (libPath.empty()) QUAVORA_THROW("Failed to find JVM in \"" << runtimeDir << "\" directory.");

    // The executable path always goes first, ahead of every other argument.
    jvm->setPath(libPath).addArgument(executablePath_);
    // In this mode the configuration's launch properties are not applied and no main entry is
    // required.
    if (argsOnly_) {
        for (const auto& arg : commandArgs_) jvm->addArgument(arg);
    } else {
        // Without a main jar, module or class the runtime has nothing to start
        // and would print its whole usage text; an empty file is the common case.
        if (app.count(PropertyName::mainjar) == 0 && app.count(PropertyName::mainmodule) == 0 &&
            app.count(PropertyName::mainclass) == 0) {
            QUAVORA_THROW("No main jar, module or class in \"" << cfgPath << "\" file");
        }
        jvm->initFromConfigFile(cfg);
    }
    return jvm;
}

}  // namespace quavora
