// keychain_probe set|get|delete <service> <account> [hex]: one keychain call
// in a process of its own, for tests that restart the keyring or take the
// bus away. get prints the secret as hex; exit status 0 on success, 3 for a
// missing secret, 1 for any other failure (the status on standard error).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/qx.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string command = argv[1];
    if (command == "set" && argc == 5) {
        std::vector<unsigned char> bytes;
        for (size_t i = 0; argv[4][i] != '\0' && argv[4][i + 1] != '\0'; i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(argv[4] + i, 2), nullptr, 16)));
        const int status = qx_secret_set(argv[2], argv[3], bytes.data(), static_cast<int>(bytes.size()));
        if (status != 0) std::fprintf(stderr, "status %d\n", status);
        return status == 0 ? 0 : 1;
    }
    if (command == "get") {
        std::vector<unsigned char> buffer(1 << 16);
        const int length = qx_secret_get(argv[2], argv[3], buffer.data(), static_cast<int>(buffer.size()));
        if (length < 0) return 3;
        for (int i = 0; i < length; ++i) std::printf("%02x", buffer[i]);
        std::printf("\n");
        return 0;
    }
    if (command == "delete") {
        const int status = qx_secret_delete(argv[2], argv[3]);
        if (status != 0) std::fprintf(stderr, "status %d\n", status);
        return status == 0 ? 0 : 1;
    }
    return 2;
}
