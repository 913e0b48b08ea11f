// PipeWire with its PulseAudio server, private to a test: started through
// scripts/pipewire_loopback.sh (pipewire, wireplumber on a private session
// bus, pipewire-pulse, in a runtime directory of its own), with a null sink
// "qsink" as the default sink and its monitor "qsink.monitor" as the default
// source. While the object lives, this process's PULSE_SERVER names its
// socket; the destructor stops its processes by their ids and removes the
// directory.
#pragma once

#include <memory>
#include <string>

#include "support/test_util.h"

namespace qxtest {

class PipeWireServer {
public:
    PipeWireServer();
    ~PipeWireServer();
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    // Its runtime directory (the PipeWire socket's, for its own tools).
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string address_;
    std::string error_;
    std::unique_ptr<ScopedEnv> env_;
    bool ok_ = false;
};

}  // namespace qxtest
