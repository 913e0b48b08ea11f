// Small file layer shared by the audio-file code and the engine: standard I/O
// opening, atomic replacement by rename, removal and read-only mappings.
#pragma once

#include <cstdio>

namespace quavora {

// fopen with the same modes; null on failure.
FILE* openFile(char const* path, char const* mode);

// Moves source to destination with rename, replacing an existing destination.
bool replaceFile(char const* source, char const* destination);

// Deletes the file; 0 on success.
int removeFile(char const* path);

// Maps the whole file read-only and shared. Null when the file cannot be
// opened, sized or mapped, or is empty; the size is stored only on success.
void* mapFile(char const* path, unsigned long* size);

// Releases a mapping made by mapFile; a null address is ignored.
void unmapFile(void* address, unsigned long size);

}  // namespace quavora
