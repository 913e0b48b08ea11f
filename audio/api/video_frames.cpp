// JNI methods of com.quavora.app.ui.media.VideoFrames: pictures of a video
// file, 640 x 360 BGRA. The class argument is unused; a handle is the address
// of a FrameReader.
#include <jni.h>

#include <string>

#include "api/failure_result.h"
#include "api/jni_support.h"
#include "media/frame_reader.h"
#include "media/picture.h"

using namespace quavora::jni;

#define QX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quavora_app_ui_media_VideoFrames_##name

namespace {
// The handle is taken back as the address that open released; nothing checks that it is still
// live.
quavora::FrameReader* readerOf(jlong handle) { return reinterpret_cast<quavora::FrameReader*>(static_cast<intptr_t>(handle)); }
}  // namespace

QX_JNI(jlong, open)(JNIEnv* env, jclass, jstring path) try {
    std::string p;
    // A null path, a path that cannot be converted (for example one holding U+0000), or an empty
    // path gives handle 0 without opening anything.
    if (path == nullptr || !quavora::jni::path(env, path, p) || p.empty()) return 0;
    std::unique_ptr<quavora::FrameReader> reader = quavora::FrameReader::open(p.c_str());
    // Ownership passes to the Java side and is given back only through close; a failed open
    // releases null, which gives 0.
    return static_cast<jlong>(reinterpret_cast<intptr_t>(reader.release()));
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, read)(JNIEnv* env, jclass, jlong handle, jbyteArray pixels, jdouble seconds) try {
    // The array must hold exactly one picture, so the copy below always fits.
    if (handle == 0 || pixels == nullptr || env->GetArrayLength(pixels) != quavora::kPictureBytes) return JNI_FALSE;
    const uint8_t* picture = readerOf(handle)->read(seconds);
    // When the reader has no picture for these seconds, the array is left untouched.
    if (picture == nullptr) return JNI_FALSE;
    env->SetByteArrayRegion(pixels, 0, quavora::kPictureBytes, reinterpret_cast<const jbyte*>(picture));
    // SetByteArrayRegion can leave a Java exception pending, and that is reported as false.
    return env->ExceptionCheck() ? JNI_FALSE : JNI_TRUE;
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(void, close)(JNIEnv*, jclass, jlong handle) try { delete readerOf(handle); } QX_FAILS_WITH()
