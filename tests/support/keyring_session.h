// A private Secret Service for keychain tests: gnome-keyring-daemon (secrets
// component only) inside its own `dbus-run-session`, with HOME and the XDG
// folders in a directory of its own, so no desktop session is needed and the
// user's keyrings are never touched. The login keyring is created (or, on a
// later start over the same directory, unlocked) with a fixed password and
// is the default collection, kept on disk like a real one.
//
// The session's D-Bus address is address(); set DBUS_SESSION_BUS_ADDRESS to
// it (ScopedEnv) before the first keychain call of the process, or hand
// clientEnv() to a child process. The destructor stops the keyring daemon by
// its process id; dbus-run-session then ends the bus and exits, and is
// reaped. Should the test process die first, the session sees its lifeline
// pipe close and stops the same way.
//
// Typical use:
//   qxtest::KeyringSession keyring;
//   ASSERT_TRUE(keyring.ok()) << keyring.error();
//   qxtest::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
#pragma once

#include <sys/types.h>

#include <string>

namespace qxtest {

class KeyringSession {
public:
    // Starts a session over `home` (created when missing; a fresh temporary
    // directory, removed at the end, when empty) and waits up to
    // timeoutSeconds until the default collection answers.
    explicit KeyringSession(const std::string& home = "", double timeoutSeconds = 20.0);
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    bool ok() const { return ok_; }
    // Why the start failed, with the daemons' output.
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    // "DBUS_SESSION_BUS_ADDRESS='...'" to put in front of a shell command.
    std::string clientEnv() const;
    const std::string& home() const { return home_; }
    pid_t sessionPid() const { return sessionPid_; }
    pid_t keyringPid() const { return keyringPid_; }

    // Stops the keyring daemon and the session (the destructor does it too).
    void stop();

private:
    std::string log() const;

    std::string home_;
    bool ownsHome_ = false;
    std::string address_;
    std::string error_;
    pid_t sessionPid_ = -1;
    pid_t keyringPid_ = -1;
    int lifeline_ = -1;  // write end; the session stops when it closes
    bool ok_ = false;
};

}  // namespace qxtest
