/*
 * Replaces fread for the whole test executable: while a FailingReads object is armed, a read from
 * a stream on the target regular file, at or past the given offset, first has the stream's
 * descriptor swapped for one of "/", so the real fread then fails. The check runs before each
 * read, so with failAfter 4096 a read starting at 0 for 8192 bytes still succeeds, and the next
 * one, at 8192, fails.
 */
#include "support/failing_read.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

// Only this flag is atomic: the target fields are written before the release store in the
// constructor and read after the acquire load in fread.
std::atomic<bool> armed{false};
dev_t targetDevice = 0;
ino_t targetInode = 0;
long failAfter = 0;
std::atomic<int> failures{0};

using ReadFunction = size_t (*)(void*, size_t, size_t, FILE*);

ReadFunction realRead() {
    // RTLD_NEXT finds the fread the program would have used without this definition; it is looked
    // up once, on the first call.
    static const ReadFunction real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "fread"));
    return real;
}

// Turns the stream's descriptor into one of "/", which cannot be read.
void breakStream(FILE* file) {
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return;
    // dup2 keeps the descriptor's number, so the FILE now reads the directory; a stream is counted
    // only when the swap happened.
    if (::dup2(directory, fileno(file)) >= 0) failures.fetch_add(1);
    ::close(directory);
}

}  // namespace

extern "C" size_t fread(void* buffer, size_t size, size_t count, FILE* file) {
    if (armed.load(std::memory_order_acquire) && file != nullptr) {
        struct stat st {};
        if (::fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == targetDevice &&
            st.st_ino == targetInode && ftello(file) >= failAfter)
            breakStream(file);
    }
    return realRead()(buffer, size, count, file);
}

namespace qxtest {

FailingReads::FailingReads(const std::string& path, long afterBytes) {
    struct stat st {};
    // A path that cannot be stat'ed leaves reads unarmed.
    if (::stat(path.c_str(), &st) != 0) return;
    targetDevice = st.st_dev;
    targetInode = st.st_ino;
    failAfter = afterBytes;
    failures.store(0);
    armed.store(true, std::memory_order_release);
}

FailingReads::~FailingReads() { armed.store(false, std::memory_order_release); }

int FailingReads::failed() const { return failures.load(); }

}  // namespace qxtest
