/*
 * Starts a private PipeWire through scripts/pipewire_loopback.sh in a fresh directory and points
 * this process's PULSE_SERVER at it. The script's start must exit 0 and print the server's
 * address. Its stop, followed by removing the directory, undoes the start.
 */
#include "support/pipewire_server.h"

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>

namespace qxtest {
namespace {

std::string script() {
    // Without QX_SOURCE_DIR, the script path is taken relative to the current directory.
    const char* source = std::getenv("QX_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/scripts/pipewire_loopback.sh";
}

}  // namespace

PipeWireServer::PipeWireServer() {
    // A short path: the socket's path must fit a sockaddr_un.
    std::string pattern = "/tmp/qx-pw-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = pattern;
    FILE* out = popen((quote(script()) + " start " + quote(dir_) + " 2>&1").c_str(), "r");
    if (out == nullptr) {
        error_ = "cannot run " + script();
        return;
    }
    std::string text;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), out) != nullptr) text += buffer.data();
    const int status = pclose(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // All of the output, with its trailing newlines removed, must begin with "unix:"; any other
    // text goes into the error.
    if (status != 0 || text.rfind("unix:", 0) != 0) {
        error_ = "PipeWire did not start: " + text;
        return;
    }
    address_ = text;
    env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", address_.c_str());
    ok_ = true;
}

PipeWireServer::~PipeWireServer() {
    // PULSE_SERVER is restored before the server goes; the stop runs whenever the directory was
    // made, even after a failed start.
    env_.reset();
    if (!dir_.empty()) {
        run(quote(script()) + " stop " + quote(dir_) + " >/dev/null 2>&1");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace qxtest
