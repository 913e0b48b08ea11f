// JNI methods of com.quavora.app.ui.media.VideoWriter. The class argument is unused.
#include <jni.h>

#include <string>

#include "api/failure_result.h"
#include "api/jni_support.h"
#include "api/qx.h"

using namespace quavora::jni;

#define QX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quavora_app_ui_media_VideoWriter_##name

namespace {
// A zero handle gives a null writer, and every plain function refuses a null writer.
qx_video_writer* writerOf(jlong handle) { return reinterpret_cast<qx_video_writer*>(static_cast<intptr_t>(handle)); }
}  // namespace

QX_JNI(jlong, open)(JNIEnv* env, jclass, jstring path, jint width, jint height, jint fps, jint sampleRate) try {
    // Standard UTF-8, so that a name with characters beyond the Basic
    // Multilingual Plane names the file the application meant; a name with
    // U+0000 in it would name another file and is refused.
    std::string p;
    if (path == nullptr || !quavora::jni::path(env, path, p) || p.empty()) return 0;
    // When qx_video_writer_open fails it returns null, and the Java side then receives 0.
    return static_cast<jlong>(reinterpret_cast<intptr_t>(qx_video_writer_open(p.c_str(), width, height, fps, sampleRate)));
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, frame)(JNIEnv* env, jclass, jlong handle, jbyteArray pixels, jint frameIndex) try {
    if (pixels == nullptr) return JNI_FALSE;
    // The whole array length is passed on as the frame's byte count.
    const jsize length = env->GetArrayLength(pixels);
    // The elements may be pinned or copied; when they cannot be had, the result is false before
    // the writer is touched.
    jbyte* bytes = env->GetByteArrayElements(pixels, nullptr);
    if (bytes == nullptr) return JNI_FALSE;
    const int appended = qx_video_writer_frame(writerOf(handle), bytes, length, frameIndex);
    // JNI_ABORT releases the elements without writing them back, because the writer only reads
    // them.
    env->ReleaseByteArrayElements(pixels, bytes, JNI_ABORT);
    return boolean(appended);
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, audio)(JNIEnv* env, jclass, jlong handle, jfloatArray samples) try {
    if (samples == nullptr) return JNI_FALSE;
    // The count is the number of floats in the array, passed through as it is.
    const jsize count = env->GetArrayLength(samples);
    jfloat* values = env->GetFloatArrayElements(samples, nullptr);
    // When the elements cannot be had, the result is false and nothing is written.
    if (values == nullptr) return JNI_FALSE;
    const int taken = qx_video_writer_audio(writerOf(handle), values, count);
    // This is released without a copy back, just as the frame pixels are.
    env->ReleaseFloatArrayElements(samples, values, JNI_ABORT);
    return boolean(taken);
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jstring, describe)(JNIEnv* env, jclass) try { return env->NewStringUTF("FFmpeg libx264 H.264"); } QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, close)(JNIEnv*, jclass, jlong handle, jboolean finish) try {
    // The plain close also frees the writer, so after this call the handle must not be used again,
    // whatever finish was.
    return boolean(qx_video_writer_close(writerOf(handle), finish ? 1 : 0));
} QX_FAILS_WITH({})
