// A private PulseAudio server for tests that need a real device path.
//
// The server runs from the Debian `pulseaudio` binary with no default script
// (`-n`), in a fresh runtime directory under the build tree, with:
//   - two null sinks, "qsink" (the default sink) and "qsink2" (described as
//     kSinkName and kSink2Name, UTF-8 included); their monitor
//     sources "qsink.monitor" (the default source) and "qsink2.monitor" hear
//     whatever is played into the sink, so a monitor serves as the microphone;
//   - the native protocol on a private unix socket, anonymous access;
//   - module-suspend-on-idle with a timeout of 0, so that a sink with no
//     stream is suspended at once. An idle null sink that is not suspended
//     renders silence in blocks of its maximum latency (2 s) and a stream that
//     connects then waits for the rest of that block before its first refill;
//     a suspended sink resumes with the new stream's latency and runs at once.
//
// While the object lives, this process's PULSE_SERVER names the private
// socket, so every libpulse client in the process (miniaudio included) talks
// to it; the previous value comes back in the destructor. Child processes
// (pactl) get the same variable through pactl() / clientEnv(). The
// destructor stops the server by its process id and removes the directory;
// should the test process die first, the server gets SIGTERM too (it is tied
// to the thread that constructed the object, so construct it on a thread
// that outlives it, such as the test's main thread).
//
// Typical use:
//   qxtest::PulseServer pulse;
//   ASSERT_TRUE(pulse.ok()) << pulse.error();
//   ... open devices; pulse.pactl("set-default-sink qsink2") ...
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/test_util.h"

namespace qxtest {

class PulseServer {
public:
    static constexpr const char* kSink = "qsink";            // default sink
    static constexpr const char* kSink2 = "qsink2";
    static constexpr const char* kSinkName = "Quavora sink \u00e9";  // device description
    static constexpr const char* kSink2Name = "Quavora sink 2";
    static constexpr const char* kMonitor = "qsink.monitor";  // default source
    static constexpr const char* kMonitor2 = "qsink2.monitor";

    // Starts the server and waits (up to `timeoutSeconds`) until it answers
    // and both sinks are suspended. Check ok() before use. `realtime` runs it
    // at real-time priority, as desktop sound servers run.
    explicit PulseServer(double timeoutSeconds = 20.0, bool realtime = false);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return ok_; }
    // Why the start failed, with the server's log.
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // "unix:<dir>/native": the value of PULSE_SERVER for clients.
    const std::string& address() const { return address_; }
    // "PULSE_SERVER='unix:...'" to put in front of a shell command.
    std::string clientEnv() const;

    // Runs `pactl <args>` against this server; its exit status.
    int pactl(const std::string& args) const;
    // Standard output of `pactl <args>` ("" when it fails).
    std::string pactlOutput(const std::string& args) const;
    // State of a sink as `pactl list short sinks` shows it (RUNNING, IDLE,
    // SUSPENDED), "" when the sink is not listed.
    std::string sinkState(const std::string& sink) const;
    // Name of the sink (capture false) or source (capture true) that the
    // first playback or record stream of this process is on; "" when this
    // process has no such stream.
    std::string deviceOfOwnStream(bool capture) const;
    // The server's log so far.
    std::string log() const;

private:
    void stop();

    std::string dirPath_;
    std::unique_ptr<ScopedEnv> env_;
    std::string address_;
    std::string error_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace qxtest
