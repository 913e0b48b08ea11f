/*
 * Forks pulseaudio with no default script, a private socket and two null sinks in a fresh
 * directory, and points this process's PULSE_SERVER at it. The constructor builds every argument
 * and variable before fork, ties the child to this thread by a death signal, then polls pactl
 * until both sinks are SUSPENDED, the server dies, or the time runs out. Queries run pactl as a
 * child with clientEnv() in front; stop() sends SIGTERM and reaps, and after 10 s uses SIGKILL;
 * the destructor also restores PULSE_SERVER and removes the directory.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace qxtest {
namespace {

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    // A non-zero exit gives "", so pactlOutput of a failed command is empty.
    if (pclose(pipe) != 0) out.clear();
    return out;
}

bool processAlive(pid_t pid) {
    int status = 0;
    // A reaped exit also counts as dead, which is why the caller then clears pid_ instead of
    // letting stop() wait for it.
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

PulseServer::PulseServer(double timeoutSeconds, bool realtime) {
    // A short path: the socket's path must fit a sockaddr_un.
    std::string pattern = "/tmp/qx-pulse-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    const std::string dir = pattern;
    chmod(dir.c_str(), 0700);
    // Built before the server exists; clients can use it only after the readiness poll below.
    address_ = "unix:" + dir + "/native";

    // Everything the child needs is built before fork: only async-signal-safe
    // calls run between fork and exec.
    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
        "--use-pid-file=false", realtime ? "--high-priority=yes" : "--high-priority=no",
        realtime ? "--realtime=yes" : "--realtime=no", "--log-target=stderr",
        "--disallow-exit=false",
        "-L", "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
        "-L", std::string("module-null-sink sink_name=") + kSink + " sink_properties='device.description=\"" +
                  kSinkName + "\"'",
        "-L", std::string("module-null-sink sink_name=") + kSink2 + " sink_properties='device.description=\"" +
                  kSink2Name + "\"'",
        "-L", "module-suspend-on-idle timeout=0",
    };
    std::vector<std::string> envs;
    // The user's own home, runtime and config directories, server and bus are dropped, and the
    // server gets ones inside the directory, so its runtime and config files stay there.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (key == "HOME" || key == "XDG_RUNTIME_DIR" || key == "XDG_CONFIG_HOME" || key == "PULSE_SERVER" ||
            key == "DBUS_SESSION_BUS_ADDRESS" || key == "DISPLAY") {
            continue;
        }
        envs.push_back(entry);
    }
    envs.push_back("HOME=" + dir);
    envs.push_back("XDG_RUNTIME_DIR=" + dir);
    envs.push_back("XDG_CONFIG_HOME=" + dir + "/config");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = dir + "/server.log";

    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) {
        error_ = "cannot create " + logPath;
        // dirPath_ is not set yet, so the destructor would not remove the directory; it goes here.
        std::filesystem::remove_all(dir);
        return;
    }
    // Set before fork, so the destructor removes the directory even when fork or start-up fails.
    dirPath_ = dir;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes when the test process goes, even if it is killed
        // before the destructor runs.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If this process died before prctl took effect, no signal would come; a changed parent
        // shows it.
        if (getppid() != parent) _exit(127);
        dup2(logFd, 1);
        dup2(logFd, 2);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, 0);
        if (realtime) {
            // The server gives up its capabilities at start; this allowance
            // lets its threads become real-time afterwards.
            const rlimit rtprio{20, 20};
            setrlimit(RLIMIT_RTPRIO, &rtprio);
        }
        execvpe("pulseaudio", argv.data(), envp.data());
        _exit(127);
    }
    close(logFd);
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", address_.c_str());

    // Ready when pactl answers and both sinks are suspended (see the header).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!processAlive(pid_)) {
            pid_ = -1;
            error_ = "pulseaudio exited during start-up:\n" + log();
            return;
        }
        // A sink that is not listed yet gives "", so both SUSPENDED means the server answers and
        // suspend-on-idle has acted on both sinks.
        if (sinkState(kSink) == "SUSPENDED" && sinkState(kSink2) == "SUSPENDED") {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout the server still runs; the destructor's stop() ends it.
    error_ = "pulseaudio did not become ready:\n" + log();
}

PulseServer::~PulseServer() {
    stop();
    env_.reset();
    if (!dirPath_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dirPath_, ec);
    }
}

void PulseServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

std::string PulseServer::clientEnv() const { return "PULSE_SERVER='" + address_ + "'"; }

int PulseServer::pactl(const std::string& args) const {
    return run(clientEnv() + " pactl " + args + " >/dev/null 2>&1");
}

std::string PulseServer::pactlOutput(const std::string& args) const {
    return capture(clientEnv() + " pactl " + args + " 2>/dev/null");
}

std::string PulseServer::sinkState(const std::string& sink) const {
    std::istringstream lines(pactlOutput("list short sinks"));
    std::string line;
    while (std::getline(lines, line)) {
        // index \t name \t driver \t sample format \t state
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, '\t')) fields.push_back(field);
        // The first line whose second tab-separated field is exactly the sink's name wins; lines
        // with fewer than five fields are skipped.
        if (fields.size() >= 5 && fields[1] == sink) return fields[4];
    }
    return "";
}

std::string PulseServer::deviceOfOwnStream(bool capture) const {
    // Streams of this process carry application.process.id = our pid; the
    // stream block names its device by index.
    const std::string kind = capture ? "source-outputs" : "sink-inputs";
    const std::string key = capture ? "Source: " : "Sink: ";
    const std::string pidLine = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    std::istringstream lines(pactlOutput("list " + kind));
    std::string line;
    std::string index;
    std::string found;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const std::string body = line.substr(start);
        // A new block header clears the index, so a process id line is matched only to a device
        // line earlier in its own block. For example, "Sink Input #7", then "Sink: 1", then this
        // process's id gives "1"; the first such block wins.
        if (body.rfind(capture ? "Source Output #" : "Sink Input #", 0) == 0) index.clear();
        if (body.rfind(key, 0) == 0) index = body.substr(key.size());
        if (body == pidLine && !index.empty()) {
            found = index;
            break;
        }
    }
    if (found.empty()) return "";
    std::istringstream devices(pactlOutput(capture ? "list short sources" : "list short sinks"));
    while (std::getline(devices, line)) {
        std::istringstream f(line);
        std::string idx, name;
        // The short list maps the index (first field) to the name (second field).
        if (std::getline(f, idx, '\t') && std::getline(f, name, '\t') && idx == found) return name;
    }
    return "";
}

std::string PulseServer::log() const {
    // Before the directory exists there is no log.
    if (dirPath_.empty()) return "";
    std::ifstream in(dirPath_ + "/server.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qxtest
