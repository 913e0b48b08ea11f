#include "files/file_layer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace quavora {

FILE* openFile(char const* path, char const* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    return std::fopen(path, mode);
}

bool replaceFile(char const* source, char const* destination) {
    if (source == nullptr || destination == nullptr) return false;
    return std::rename(source, destination) == 0;
}

int removeFile(char const* path) {
    if (path == nullptr) return -1;
    return std::remove(path);
}

void* mapFile(char const* path, unsigned long* size) {
    if (path == nullptr) return nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 1) {
        ::close(fd);
        return nullptr;
    }
    void* address = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the file referenced
    if (address == MAP_FAILED) return nullptr;
    if (size != nullptr) *size = static_cast<unsigned long>(st.st_size);
    return address;
}

void unmapFile(void* address, unsigned long size) {
    if (address == nullptr) return;
    ::munmap(address, size);
}

}  // namespace quavora
