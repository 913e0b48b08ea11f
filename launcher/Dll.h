// A shared library opened for the lifetime of the object.
#pragma once

#include <string>

namespace quavora {

class Dll {
public:
    // Opens the library with lazy binding; raises the loader's error.
    explicit Dll(const std::string& path);
    ~Dll();
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;

    // The address of `name`; raises the loader's error when it is missing.
    void* getFunction(const std::string& name) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    void* handle_;
};

}  // namespace quavora
