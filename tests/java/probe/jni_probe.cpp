#include <jni.h>

#include <clocale>
#include <string>

#include "api/jni_support.h"

// Returns the UTF-8 bytes that the binding's string conversion produces.
extern "C" __attribute__((visibility("default"))) JNIEXPORT jbyteArray JNICALL
Java_com_quavora_app_audio_JniProbe_utf8(JNIEnv* env, jclass, jstring s) {
    const std::string bytes = quavora::jni::text(env, s);
    jbyteArray a = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (a != nullptr && !bytes.empty()) {
        env->SetByteArrayRegion(a, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
    }
    return a;
}

// The decimal point of the C library's numeric locale inside this JVM.
extern "C" __attribute__((visibility("default"))) JNIEXPORT jstring JNICALL
Java_com_quavora_app_audio_JniProbe_decimalPoint(JNIEnv* env, jclass) {
    return env->NewStringUTF(std::localeconv()->decimal_point);
}
