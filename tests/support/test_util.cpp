/*
 * Backs the shared test helpers: a temporary directory created under QX_BUILD_DIR/test-tmp, or the
 * system temp directory, and deleted recursively on destruction; a shell runner that turns the
 * wait status into an exit code; and an environment override undone by its destructor.
 */
#include "support/test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace qxtest {

TempDir::TempDir(const std::string& tag) {
    const char* build = std::getenv("QX_BUILD_DIR");
    std::string base = build != nullptr ? std::string(build) + "/test-tmp" : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(base);
    std::string pattern = base + "/" + tag + "-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the edited pattern becomes the path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1) return -1;
    // A command ended by a signal also reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

}  // namespace qxtest
