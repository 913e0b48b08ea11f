/*
 * Adapts the file layer's streams to miniaudio's virtual file system, read-only, so decoders open
 * files through openFile instead of fopen. openBuiltInDecoder rejects an empty path, runs the
 * one-time preparation, then hands these callbacks to ma_decoder_init_vfs. Each callback treats
 * the ma_vfs_file handle as the FILE* that vfsOpen stored. builtInReadFailed later checks that
 * same stream's error flag.
 */
#include "files/decoder_setup.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "files/file_layer.h"

namespace quavora {
namespace {

// A miniaudio virtual file system over the file layer, read-only.
ma_result vfsOpen(ma_vfs*, const char* path, ma_uint32 openMode, ma_vfs_file* file) {
    if (file == nullptr) return MA_INVALID_ARGS;
    *file = nullptr;
    // Any write request is refused before opening, so nothing opened here can create or change a
    // file.
    if ((openMode & MA_OPEN_MODE_WRITE) != 0) return MA_ACCESS_DENIED;
    FILE* f = openFile(path, "rb");
    if (f == nullptr) return MA_DOES_NOT_EXIST;
    *file = f;
    return MA_SUCCESS;
}

ma_result vfsOpenWide(ma_vfs*, const wchar_t*, ma_uint32, ma_vfs_file*) { return MA_NOT_IMPLEMENTED; }

ma_result vfsClose(ma_vfs*, ma_vfs_file file) {
    return std::fclose(static_cast<FILE*>(file)) == 0 ? MA_SUCCESS : MA_IO_ERROR;
}

ma_result vfsRead(ma_vfs*, ma_vfs_file file, void* out, size_t bytes, size_t* read) {
    FILE* f = static_cast<FILE*>(file);
    const size_t n = std::fread(out, 1, bytes, f);
    if (read != nullptr) *read = n;
    // A short read is an error only when ferror says so; otherwise partial data counts as success
    // and zero bytes as the end. For example, 100 bytes asked and 40 read without error gives
    // MA_SUCCESS with *read = 40, and the next call gives MA_AT_END.
    if (n == bytes) return MA_SUCCESS;
    if (std::ferror(f)) return MA_IO_ERROR;
    return n == 0 ? MA_AT_END : MA_SUCCESS;
}

ma_result vfsWrite(ma_vfs*, ma_vfs_file, const void*, size_t, size_t*) { return MA_ACCESS_DENIED; }

ma_result vfsSeek(ma_vfs*, ma_vfs_file file, ma_int64 offset, ma_seek_origin origin) {
    // Any origin other than start or current is treated as SEEK_END.
    const int whence = origin == ma_seek_origin_start ? SEEK_SET : origin == ma_seek_origin_current ? SEEK_CUR : SEEK_END;
    return fseeko(static_cast<FILE*>(file), static_cast<off_t>(offset), whence) == 0 ? MA_SUCCESS : MA_IO_ERROR;
}

ma_result vfsTell(ma_vfs*, ma_vfs_file file, ma_int64* cursor) {
    const off_t at = ftello(static_cast<FILE*>(file));
    if (at < 0) return MA_IO_ERROR;
    *cursor = at;
    return MA_SUCCESS;
}

ma_result vfsInfo(ma_vfs*, ma_vfs_file file, ma_file_info* info) {
    struct stat st {};
    if (::fstat(fileno(static_cast<FILE*>(file)), &st) != 0) return MA_IO_ERROR;
    // Only the size is filled in; the other fields of info are left as they were.
    info->sizeInBytes = static_cast<ma_uint64>(st.st_size);
    return MA_SUCCESS;
}

// Positional initialisation: the order must match the fields of ma_vfs_callbacks.
ma_vfs_callbacks fileLayerVfs = {vfsOpen, vfsOpenWide, vfsClose, vfsRead, vfsWrite, vfsSeek, vfsTell, vfsInfo};

}  // namespace

void prepareBuiltInDecoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An open of a few bytes as FLAC fails, after the feature detection.
        static const unsigned char kNotFlac[8] = {};
        ma_decoder_config config = ma_decoder_config_init(ma_format_s16, 0, 0);
        config.encodingFormat = ma_encoding_format_flac;
        ma_decoder decoder;
        // Only the first open's side effects matter, so its result is ignored; the decoder is
        // uninitialised only if that open succeeded.
        if (ma_decoder_init_memory(kNotFlac, sizeof kNotFlac, &config, &decoder) == MA_SUCCESS)
            ma_decoder_uninit(&decoder);
    });
}

ma_result openBuiltInDecoder(char const* path, const ma_decoder_config& config, ma_decoder& decoder) {
    if (path == nullptr || path[0] == '\0') return MA_INVALID_ARGS;
    prepareBuiltInDecoders();
    return ma_decoder_init_vfs(&fileLayerVfs, path, &config, &decoder);
}

bool builtInReadFailed(const ma_decoder& decoder) {
    // vfsRead leaves the stream's error indicator set after a failed read.
    auto* file = static_cast<FILE*>(decoder.data.vfs.file);
    // A decoder with no open stream reports no failure.
    return file != nullptr && std::ferror(file) != 0;
}

}  // namespace quavora
