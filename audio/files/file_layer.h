// Small file layer shared by the audio-file code and the engine: standard I/O
// opening, atomic replacement by rename, removal, read-only mappings and the
// temporary files that decodes write before moving them into place.
//
// Only regular files are opened or mapped. A FIFO, a device or a socket under
// a path that should name an audio file is refused at once: the open itself
// never blocks (it is made non-blocking, checked, then made blocking again).
#pragma once

#include <cstdio>
#include <string>

namespace quavora {

// fopen with the same modes; null on failure and for anything but a regular
// file ("w" modes truncate only after that check).
FILE* openFile(char const* path, char const* mode);

// Moves source to destination with rename, replacing an existing destination.
bool replaceFile(char const* source, char const* destination);

// Deletes the file; 0 on success.
int removeFile(char const* path);

// Maps the whole file read-only and shared. Null when the file cannot be
// opened, sized or mapped, is empty or is not a regular file; the size is
// stored only on success.
void* mapFile(char const* path, unsigned long* size);

// Releases a mapping made by mapFile; a null address is ignored.
void unmapFile(void* address, unsigned long size);

// True when both paths exist and name the same file (same device and inode,
// links followed), however the paths are spelled.
bool sameFile(char const* a, char const* b);

// A file of its own beside a destination, written completely and then moved
// over the destination, so that several writers of one destination never mix
// their bytes and a reader never sees a partial file under the final name.
//
// The name is the destination + "." + six random letters or digits + ".part",
// created exclusively; when the destination's name is too long for that within
// the folder's longest name, the name's first bytes stand for it. The file is locked (flock) from creation until it is
// moved or removed; a temporary file that nobody holds locked belongs to a
// writer that died (killed mid-way) and is stale. create() first removes the
// stale temporary files in the destination's folder (removeStaleTemporaries).
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();  // removes the file unless it was moved into place
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates the file for writing; false when it cannot be created. The
    // stale temporaries removed first are those that begin with `magic`: a
    // writer puts it at the start right away.
    bool create(const std::string& destination, const std::string& magic);
    FILE* file() const { return file_; }
    const std::string& path() const { return path_; }

    // Closes the stream (the lock stays); false when buffered data could not
    // be written.
    bool close();
    // Moves the closed file over the destination; false when rename fails.
    bool moveIntoPlace();

private:
    void release();

    std::string destination_;
    std::string path_;
    FILE* file_ = nullptr;
    int lock_ = -1;  // a second descriptor of the file, holding the lock past close()
    bool placed_ = false;
};

// Removes the temporary files (named as above) in the folder of `destination`
// that no live writer holds locked and that begin with `magic`; files of other
// programs that only look alike stay. Returns how many were removed.
int removeStaleTemporaries(const std::string& destination, const std::string& magic);

}  // namespace quavora
