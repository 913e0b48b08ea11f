// JNI methods of com.quavora.app.ui.media.LegacyVideoFrames, the only symbols
// libquavora_video exports. The class argument is unused; a handle is the
// address of a LegacyVideo.
#include <jni.h>

#include <cstring>
#include <vector>

#include "legacy_reader.h"

using quavora::legacy::LegacyVideo;

#define QX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quavora_app_ui_media_LegacyVideoFrames_##name

namespace {

LegacyVideo* videoOf(jlong handle) { return reinterpret_cast<LegacyVideo*>(static_cast<intptr_t>(handle)); }

// The path as standard UTF-8, by the Java string's own encoder; empty (with
// any Java exception left pending) when it cannot be converted.
bool utf8Path(JNIEnv* env, jstring path, std::vector<char>& out) {
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr) return false;
    jmethodID getBytes = env->GetMethodID(stringClass, "getBytes", "(Ljava/lang/String;)[B");
    if (getBytes == nullptr) {
        env->DeleteLocalRef(stringClass);
        return false;
    }
    jstring charset = env->NewStringUTF("UTF-8");
    if (charset == nullptr) {
        env->DeleteLocalRef(stringClass);
        return false;
    }
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(path, getBytes, charset));
    env->DeleteLocalRef(stringClass);
    env->DeleteLocalRef(charset);
    if (bytes == nullptr || env->ExceptionCheck()) {
        if (bytes != nullptr) env->DeleteLocalRef(bytes);
        return false;
    }
    const jsize length = env->GetArrayLength(bytes);
    out.assign(static_cast<size_t>(length) + 1, '\0');
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(out.data()));
    env->DeleteLocalRef(bytes);
    // A name with U+0000 in it would end early and name another file.
    return !env->ExceptionCheck() && std::memchr(out.data(), '\0', static_cast<size_t>(length)) == nullptr;
}

}  // namespace

QX_JNI(jlong, open)(JNIEnv* env, jclass, jstring path) {
    if (path == nullptr) return 0;
    std::vector<char> utf8;
    if (!utf8Path(env, path, utf8)) return 0;
    return static_cast<jlong>(reinterpret_cast<intptr_t>(LegacyVideo::open(utf8.data()).release()));
}

QX_JNI(jboolean, read)(JNIEnv* env, jclass, jlong handle, jbyteArray pixels, jdouble seconds) {
    if (handle == 0 || pixels == nullptr || env->GetArrayLength(pixels) != quavora::legacy::kBytes) return JNI_FALSE;
    const uint8_t* image = videoOf(handle)->read(seconds);
    if (image == nullptr) return JNI_FALSE;
    env->SetByteArrayRegion(pixels, 0, quavora::legacy::kBytes, reinterpret_cast<const jbyte*>(image));
    return env->ExceptionCheck() ? JNI_FALSE : JNI_TRUE;
}

QX_JNI(void, close)(JNIEnv*, jclass, jlong handle) { delete videoOf(handle); }
