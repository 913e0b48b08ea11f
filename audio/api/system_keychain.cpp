// JNI methods of com.quavora.app.secure.SystemKeychain: secrets by service and
// account, folded into true/false or null. Native copies of secret bytes are
// wiped before they are released.
#include <jni.h>

#include <string>

#include "api/failure_result.h"
#include "api/jni_bytes.h"
#include "api/jni_support.h"
#include "api/qx.h"

using quavora::jni::newByteArray;
using quavora::jni::WipedBytes;

#define QX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quavora_app_secure_SystemKeychain_##name

namespace {
constexpr int kFirstRead = 4096;

// Service and account as UTF-8; false when either holds U+0000, where the C
// string would end and name another item ("svc\u0000x" is not "svc").
bool names(JNIEnv* env, jstring service, jstring account, std::string& s, std::string& a) {
    return quavora::jni::path(env, service, s) && quavora::jni::path(env, account, a);
}

// A value that grows between two reads is read again, a few times at most.
constexpr int kReads = 4;
}  // namespace

QX_JNI(jboolean, nativeSet)(JNIEnv* env, jclass, jstring service, jstring account, jbyteArray value) try {
    if (value == nullptr) return JNI_FALSE;  // no value given; an empty array stores an empty secret
    std::string s, a;
    if (!names(env, service, account, s, a)) return JNI_FALSE;
    WipedBytes bytes;
    WipedBytes::copyFrom(env, value, bytes);
    return qx_secret_set(s.c_str(), a.c_str(), bytes.dataOrNull(), static_cast<int>(bytes.size())) == 0 ? JNI_TRUE
                                                                                                        : JNI_FALSE;
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jbyteArray, nativeGet)(JNIEnv* env, jclass, jstring service, jstring account) try {
    std::string s, a;
    if (!names(env, service, account, s, a)) return nullptr;
    WipedBytes buffer(kFirstRead);
    for (int attempt = 0; attempt < kReads; ++attempt) {
        const int length = qx_secret_get(s.c_str(), a.c_str(), buffer.data(), static_cast<int>(buffer.size()));
        if (length < 0) return nullptr;
        if (static_cast<size_t>(length) <= buffer.size()) return newByteArray(env, buffer.data(), static_cast<size_t>(length));
        buffer.resize(static_cast<size_t>(length));
    }
    return nullptr;
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, nativeDelete)(JNIEnv* env, jclass, jstring service, jstring account) try {
    std::string s, a;
    if (!names(env, service, account, s, a)) return JNI_FALSE;
    return qx_secret_delete(s.c_str(), a.c_str()) == 0 ? JNI_TRUE : JNI_FALSE;
} QX_JNI_FAILS_WITH(env, {})
