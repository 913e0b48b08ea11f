// Plain functions of the video writer. A handle is the address of a
// qx_video_writer; every function refuses a null one.
#include <memory>

#include "api/failure_result.h"
#include "api/qx.h"
#include "media/video_writer.h"

// This wraps the VideoWriter behind the opaque type that qx.h declares; it owns the writer, so
// deleting the wrapper destroys it.
struct qx_video_writer {
    std::unique_ptr<quavora::VideoWriter> writer;
};

extern "C" {

qx_video_writer* qx_video_writer_open(const char* path, int width, int height, int fps, int sampleRate) try {
    std::unique_ptr<quavora::VideoWriter> writer = quavora::VideoWriter::open(path, width, height, fps, sampleRate);
    // When VideoWriter::open fails, no wrapper is allocated and null comes back.
    if (writer == nullptr) return nullptr;
    return new qx_video_writer{std::move(writer)};
} QX_FAILS_WITH(nullptr)

int qx_video_writer_frame(qx_video_writer* writer, const void* pixels, int length, int frameIndex) try {
    if (writer == nullptr) return 0;
    // The inner writer is never null, because open builds a wrapper only around a writer it got.
    return writer->writer->frame(pixels, length, frameIndex) ? 1 : 0;
} QX_FAILS_WITH(0)

int qx_video_writer_audio(qx_video_writer* writer, const float* samples, int count) try {
    if (writer == nullptr) return 0;
    return writer->writer->setSound(samples, count) ? 1 : 0;
} QX_FAILS_WITH(0)

int qx_video_writer_close(qx_video_writer* writer, int finish) try {
    if (writer == nullptr) return 0;
    // The close result is taken before the delete, which destroys the writer through the wrapper.
    const bool completed = writer->writer->close(finish != 0);
    // The wrapper is freed even when closing failed, so the handle is dead afterwards either way.
    delete writer;
    return completed ? 1 : 0;
} QX_FAILS_WITH(0)

}  // extern "C"
