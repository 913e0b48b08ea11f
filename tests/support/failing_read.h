// Reads of one file that fail part-way, as a disk with a bad sector or a
// network file system that went away would: once the stream's position has
// passed a given byte, the stream is moved onto a descriptor that refuses to
// read (a directory), so the C library itself reports the error (ferror set,
// errno EISDIR). Works through fread, which the test executable that links
// failing_read.cpp interposes; code that reads with read(2) is not reached.
#pragma once

#include <string>

namespace qxtest {

class FailingReads {
public:
    // Reads of the file at `path` (the same file under any name) fail once
    // `afterBytes` bytes into it.
    FailingReads(const std::string& path, long afterBytes);
    ~FailingReads();  // disarms
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;

    // How many streams were made to fail.
    int failed() const;
};

}  // namespace qxtest
