/*
 * Starts gnome-keyring-daemon inside a private dbus-run-session whose HOME and XDG folders lie in
 * one directory, and waits until the session's default collection answers. The constructor writes
 * the session script and the password there, forks dbus-run-session with a filtered environment
 * and a pipe on its standard input, then polls the file the script publishes for the daemon's id
 * and bus address. stop() kills the daemon, closes the pipe and reaps the session within a
 * deadline; the destructor calls it and removes a home it created.
 */
#include "support/keyring_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Runs inside dbus-run-session: starts the keyring daemon, publishes its
// process id and the bus address, then waits for the lifeline (its standard
// input) to close before stopping the daemon. Killing the daemon by its id
// ends the script's wait; dbus-run-session then ends the bus.
const char kSessionScript[] = R"(dir=$1
gnome-keyring-daemon --foreground --components=secrets --unlock < "$dir/password" > "$dir/keyring.log" 2>&1 &
keyring=$!
printf '%s %s\n' "$keyring" "$DBUS_SESSION_BUS_ADDRESS" > "$dir/session.part" && mv "$dir/session.part" "$dir/session"
read -r _ || true
kill "$keyring" 2>/dev/null
wait
)";

// Handed to --unlock through the password file; the same password on every start lets a later
// start over the same directory unlock the login keyring already there.
const char kPassword[] = "quavora-test-keyring";

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    // A command that exits non-zero gives "", so a failed dbus-send reads as no answer and the
    // wait loop tries again.
    if (pclose(pipe) != 0) out.clear();
    return out;
}

// A missing file gives "", which the session parse below takes as not written yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool exited(pid_t pid) {
    int status = 0;
    // With WNOHANG this is 0 while the child runs; a reaped exit and an error (-1) both count as
    // exited.
    return waitpid(pid, &status, WNOHANG) != 0;
}

}  // namespace

KeyringSession::KeyringSession(const std::string& home, double timeoutSeconds) {
    if (home.empty()) {
        std::string pattern = "/tmp/qx-keyring-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            error_ = "mkdtemp failed";
            return;
        }
        home_ = pattern;
        ownsHome_ = true;
    } else {
        home_ = home;
        std::error_code ec;
        std::filesystem::create_directories(home_, ec);
    }
    chmod(home_.c_str(), 0700);
    const std::string run = home_ + "/run";
    mkdir(run.c_str(), 0700);
    // A session file left by an earlier start over the same home would name the old daemon and
    // bus, so it goes before the script writes a new one.
    std::filesystem::remove(home_ + "/session");
    if (!writeFile(home_ + "/session.sh", kSessionScript) || !writeFile(home_ + "/password", kPassword)) {
        error_ = "cannot write into " + home_;
        return;
    }

    // Everything the child needs is built before fork.
    std::vector<std::string> args = {"dbus-run-session", "--", "sh", home_ + "/session.sh", home_};
    std::vector<std::string> envs;
    // Variables that name the user's own session, home, bus or display are dropped, and the
    // session's own folders are added after, so the daemon never reaches the user's keyrings.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (key == "HOME" || key.rfind("XDG_", 0) == 0 || key == "DBUS_SESSION_BUS_ADDRESS" || key == "DISPLAY" ||
            key == "WAYLAND_DISPLAY" || key == "GNOME_KEYRING_CONTROL") {
            continue;
        }
        envs.push_back(entry);
    }
    envs.push_back("HOME=" + home_);
    envs.push_back("XDG_RUNTIME_DIR=" + run);
    envs.push_back("XDG_DATA_HOME=" + home_ + "/data");
    envs.push_back("XDG_CONFIG_HOME=" + home_ + "/config");
    envs.push_back("XDG_CACHE_HOME=" + home_ + "/cache");
    // These point into args and envs, which stay alive until exec, so the child only calls
    // async-signal-safe functions between fork and exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string logPath = home_ + "/session.log";
    // Both descriptors are close-on-exec; dup2 onto 0, 1 and 2 clears the flag, so only those
    // copies reach the session, and the write end of the pipe stays out of it, so its close is
    // seen.
    const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int pipeFds[2];
    if (logFd < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (logFd >= 0) close(logFd);
        error_ = "cannot create the session's log or lifeline";
        return;
    }

    const pid_t parent = getpid();
    sessionPid_ = fork();
    if (sessionPid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If this process died before prctl took effect, no signal would come; a changed parent
        // shows it.
        if (getppid() != parent) _exit(127);
        dup2(pipeFds[0], 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        execvpe("dbus-run-session", argv.data(), envp.data());
        _exit(127);
    }
    close(logFd);
    close(pipeFds[0]);
    // Kept even when fork failed, so that stop() closes it.
    lifeline_ = pipeFds[1];
    if (sessionPid_ < 0) {
        error_ = "fork failed";
        return;
    }

    // Ready when the session file is there and the default collection, the
    // unlocked login keyring, answers on the bus.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(sessionPid_)) {
            // exited() has already reaped it, so stop() must not wait for it again.
            sessionPid_ = -1;
            error_ = "dbus-run-session exited during start-up:\n" + log();
            return;
        }
        if (address_.empty()) {
            // The script writes session.part and then renames it, so the file is either absent or
            // whole.
            std::istringstream session(readFile(home_ + "/session"));
            pid_t pid = -1;
            std::string address;
            if (session >> pid >> address && pid > 0) {
                keyringPid_ = pid;
                address_ = address;
            }
        }
        // Only ask the keyring once our daemon owns its name: a call to the
        // unowned name would have the bus start a second daemon of its own
        // (D-Bus activation), which takes the name, is not unlocked and makes
        // ours exit as "another secret service".
        if (!address_.empty() &&
            capture("dbus-send --bus='" + address_ +
                    "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
                    .find("boolean true") != std::string::npos) {
            const std::string reply = capture(
                "dbus-send --bus='" + address_ +
                "' --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                "org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null");
            // A reply naming a collection path means the "default" alias resolved to a collection.
            if (reply.find("/org/freedesktop/secrets/collection/") != std::string::npos) {
                ok_ = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout the session is still running; the destructor's stop() ends it.
    error_ = "the keyring did not become ready:\n" + log();
}

KeyringSession::~KeyringSession() {
    stop();
    if (ownsHome_) {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
}

void KeyringSession::stop() {
    // Killing the daemon ends the script's wait, and closing the pipe ends its read; after that,
    // dbus-run-session exits.
    if (keyringPid_ > 0) kill(keyringPid_, SIGTERM);
    keyringPid_ = -1;
    if (lifeline_ >= 0) close(lifeline_);
    lifeline_ = -1;
    if (sessionPid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Polls for up to 10 s, then kills the session and waits for it.
    while (waitpid(sessionPid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(sessionPid_, SIGKILL);
            waitpid(sessionPid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sessionPid_ = -1;
    ok_ = false;
}

std::string KeyringSession::clientEnv() const { return "DBUS_SESSION_BUS_ADDRESS='" + address_ + "'"; }

std::string KeyringSession::log() const {
    return readFile(home_ + "/session.log") + readFile(home_ + "/keyring.log");
}

}  // namespace qxtest
