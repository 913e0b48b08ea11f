// keyring_run <command> [args...]: runs the command with DBUS_SESSION_BUS_ADDRESS
// naming a private keyring session (support/keyring_session.h) that is started
// first and stopped afterwards; exits with the command's status. Used by the
// Java keychain tests, whose JVM must see the address from its start.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/keyring_session.h"
#include "support/test_util.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: keyring_run <command> [args...]\n");
        return 2;
    }
    qxtest::KeyringSession keyring;
    if (!keyring.ok()) {
        std::fprintf(stderr, "keyring_run: %s\n", keyring.error().c_str());
        return 1;
    }
    qxtest::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str());
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror("keyring_run: exec");
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
