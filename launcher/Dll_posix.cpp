// Shared libraries through dlopen on POSIX systems.
#include <dlfcn.h>

#include "Dll.h"
#include "ErrorHandling.h"

namespace quavora {
namespace {
// Returns the loader's last error message, which dlerror also clears, or an empty string when no
// error is pending.
std::string loaderError() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "";
}
}  // namespace

Dll::Dll(const std::string& path) : path_(path), handle_(::dlopen(path.c_str(), RTLD_LAZY)) {
    if (handle_ == nullptr) QUAVORA_THROW("dlopen(" << path << ") failed. Error: " << loaderError());
}

Dll::~Dll() { ::dlclose(handle_); }

void* Dll::getFunction(const std::string& name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name.c_str());
    if (address == nullptr) QUAVORA_THROW("dlsym(" << path_ << ", " << name << ") failed. Error: " << loaderError());
    return address;
}

}  // namespace quavora
