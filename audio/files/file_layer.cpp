#include "files/file_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quavora {
namespace {

constexpr char kTemporarySuffix[] = ".part";
constexpr size_t kRandomLetters = 6;
// "." + six letters + ".part"
constexpr size_t kTemporaryTail = 1 + kRandomLetters + sizeof kTemporarySuffix - 1;

// Opens path without blocking (a FIFO or a device would otherwise block or
// act on open) and keeps the descriptor only for a regular file, made
// blocking again. -1 otherwise, with errno set.
int openRegular(char const* path, int flags) {
    const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool isTemporaryName(const char* name) {
    const size_t n = std::strlen(name);
    if (n <= kTemporaryTail) return false;  // there must be a destination name before the tail
    const char* tail = name + n - kTemporaryTail;
    if (tail[0] != '.' || std::strcmp(tail + 1 + kRandomLetters, kTemporarySuffix) != 0) return false;
    for (size_t i = 1; i <= kRandomLetters; ++i) {
        const char c = tail[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Where a destination's temporary files go: beside it, named after it. When
// the destination's own name leaves no room for the tail within the folder's
// longest name, the temporary takes the first bytes of it (cut between
// characters of UTF-8), so every name a folder can hold can be written.
std::string temporaryStem(const std::string& destination) {
    const size_t slash = destination.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    long longest = ::pathconf(folderOf(destination).c_str(), _PC_NAME_MAX);
    if (longest < 0) longest = NAME_MAX;
    const size_t room = static_cast<size_t>(longest) > kTemporaryTail ? static_cast<size_t>(longest) - kTemporaryTail : 1;
    if (destination.size() - nameStart <= room) return destination;
    size_t cut = nameStart + room;
    while (cut > nameStart + 1 && (static_cast<unsigned char>(destination[cut]) & 0xC0) == 0x80) --cut;
    return destination.substr(0, cut);
}

std::string randomLetters() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s(kRandomLetters, 'x');
    for (char& c : s) c = kAlphabet[arc4random_uniform(sizeof kAlphabet - 1)];
    return s;
}

int lockExclusive(int fd, int extra) {
    int r;
    do {
        r = ::flock(fd, LOCK_EX | extra);
    } while (r != 0 && errno == EINTR);
    return r;
}

}  // namespace

FILE* openFile(char const* path, char const* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    const bool update = std::strchr(mode, '+') != nullptr;
    int flags = 0;
    switch (mode[0]) {
    case 'r': flags = update ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT; break;
    case 'a': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
    const int fd = openRegular(path, flags);
    if (fd < 0) return nullptr;
    // "w" truncates, but only once the file is known to be a regular one.
    if (mode[0] == 'w' && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The descriptor already carries the creation flags; the stream needs
    // only the direction.
    const char* streamMode = mode[0] == 'r' ? (update ? "r+" : "r") : mode[0] == 'w' ? (update ? "w+" : "w")
                                                                                     : (update ? "a+" : "a");
    FILE* file = ::fdopen(fd, streamMode);
    if (file == nullptr) ::close(fd);
    return file;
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
    const int fd = openRegular(path, O_RDONLY);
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

bool sameFile(char const* a, char const* b) {
    if (a == nullptr || b == nullptr) return false;
    struct stat sa {};
    struct stat sb {};
    if (::stat(a, &sa) != 0 || ::stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TemporaryFile::~TemporaryFile() { release(); }

bool TemporaryFile::create(const std::string& destination, const std::string& magic) {
    release();
    destination_ = destination;
    placed_ = false;
    removeStaleTemporaries(destination, magic);
    const std::string stem = temporaryStem(destination);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = stem + "." + randomLetters() + kTemporarySuffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (lockExclusive(fd, 0) != 0) {
            ::unlink(name.c_str());
            ::close(fd);
            return false;
        }
        // A sweep in another thread or process may have taken the new file for
        // a stale one between its creation and the lock: then it is gone
        // (no links left) and another name is tried.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        file_ = lock_ >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (file_ == nullptr) {
            ::unlink(name.c_str());
            ::close(fd);
            if (lock_ >= 0) ::close(lock_);
            lock_ = -1;
            return false;
        }
        path_ = name;
        return true;
    }
    return false;
}

bool TemporaryFile::close() {
    if (file_ == nullptr) return true;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
}

bool TemporaryFile::moveIntoPlace() {
    if (path_.empty() || file_ != nullptr || placed_) return false;
    if (std::rename(path_.c_str(), destination_.c_str()) != 0) return false;
    placed_ = true;
    release();
    return true;
}

void TemporaryFile::release() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    // Removed while still locked, so that no sweep looks at it meanwhile.
    if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    path_.clear();
}

int removeStaleTemporaries(const std::string& destination, const std::string& magic) {
    const std::string folder = folderOf(destination);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryName(entry->d_name)) continue;
        const std::string path = folder + "/" + entry->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockExclusive(fd, LOCK_NB) == 0;
        if (stale) {
            // Only files of this kind, which begin with the magic.
            std::string head(magic.size(), '\0');
            stale = !magic.empty() && ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                    head == magic;
        }
        struct stat now {};
        if (stale && ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
            ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace quavora
