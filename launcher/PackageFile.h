// The one-line ".package" file of the application folder: the package name
// that selects a per-user configuration folder.
#pragma once

#include <string>

namespace quavora {

class PackageFile {
public:
    // Reads "<appDir>/.package"; a missing file gives the empty name.
    static PackageFile loadFromAppDir(const std::string& appDir);
    const std::string& getPackageName() const { return packageName_; }

private:
    std::string packageName_;
};

}  // namespace quavora
