/*
 * Reads the package name from the first line of "<appDir>/.package". A missing file leaves the
 * name empty, but a file that exists and cannot be opened raises an error. Only one line is read,
 * and std::getline removes its newline.
 */
#include "PackageFile.h"

#include <fstream>

#include "ErrorHandling.h"
#include "FileUtils.h"
#include "Log.h"

namespace quavora {

PackageFile PackageFile::loadFromAppDir(const std::string& appDir) {
    PackageFile result;
    const std::string path = FileUtils::mkpath() << appDir << ".package";
    if (!FileUtils::isFileExists(path)) return result;

    LOG_TRACE("Read \"" << path << "\" package file");
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) QUAVORA_THROW("Error opening \"" << path << "\" file: " << lastCRTError());
    std::getline(in, result.packageName_);
    LOG_TRACE("Package name is [" << result.packageName_ << "]");
    return result;
}

}  // namespace quavora
