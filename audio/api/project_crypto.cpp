// JNI methods of com.quavora.app.data.ProjectCrypto: the lengths are checked
// here, the arrays copied into native buffers (secrets wiped on release), and
// the plain functions called. A failure is an empty array or false.
#include <jni.h>

#include "api/failure_result.h"
#include "api/jni_bytes.h"
#include "api/jni_support.h"
#include "api/qx.h"
#include "security/project_crypto.h"

using quavora::jni::newByteArray;
using quavora::jni::WipedBytes;

// The macro pastes the name onto the JNI symbol prefix of the ProjectCrypto class. It declares the
// function extern "C" so the JVM can find it by that exported name.
#define QX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quavora_app_data_ProjectCrypto_##name

namespace {

// Each failure hands Java a zero-length array instead of null.
jbyteArray empty(JNIEnv* env) { return env->NewByteArray(0); }

// A null array counts as length 0, so it falls under the same length checks as an empty one.
size_t lengthOf(JNIEnv* env, jbyteArray array) {
    return array != nullptr ? static_cast<size_t>(env->GetArrayLength(array)) : 0;
}

// This is the largest input containerBlock accepts: a full block plus its tag, which is the size
// of a sealed block.
constexpr size_t kMaxSealedBlock = quavora::kContainerBlockBytes + quavora::kContainerTagBytes;

}  // namespace

QX_JNI(jbyteArray, keyPair)(JNIEnv* env, jclass, jbyteArray seed) try {
    // The seed must be exactly kSeedBytes long. A zero return from qx_project_keys becomes an
    // empty array.
    if (seed == nullptr || lengthOf(env, seed) != quavora::kSeedBytes) return empty(env);
    WipedBytes seedCopy;
    WipedBytes::copyFrom(env, seed, seedCopy);
    WipedBytes keys(quavora::kKeyPairBytes);
    if (qx_project_keys(seedCopy.data(), keys.data()) == 0) return empty(env);
    return newByteArray(env, keys.data(), keys.size());
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jbyteArray, sign)(JNIEnv* env, jclass, jbyteArray secretKey, jbyteArray message) try {
    // The key length must match exactly, and an empty message is refused before anything is
    // copied.
    if (lengthOf(env, secretKey) != quavora::kSecretKeyBytes) return empty(env);
    const size_t length = lengthOf(env, message);
    if (length < 1) return empty(env);
    WipedBytes key;
    WipedBytes::copyFrom(env, secretKey, key);
    WipedBytes text;
    WipedBytes::copyFrom(env, message, text);
    uint8_t signature[quavora::kSignatureBytes];
    if (qx_project_sign(key.data(), text.data(), static_cast<int>(length), signature) == 0) return empty(env);
    return newByteArray(env, signature, sizeof signature);
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, verify)(JNIEnv* env, jclass, jbyteArray publicKey, jbyteArray message, jbyteArray signature) try {
    // Both the key and the signature must have their exact lengths, or the result is false without
    // any copying.
    if (lengthOf(env, publicKey) != quavora::kPublicKeyBytes || lengthOf(env, signature) != quavora::kSignatureBytes)
        return JNI_FALSE;
    const size_t length = lengthOf(env, message);
    if (length < 1) return JNI_FALSE;
    WipedBytes key, text, sig;
    WipedBytes::copyFrom(env, publicKey, key);
    WipedBytes::copyFrom(env, message, text);
    WipedBytes::copyFrom(env, signature, sig);
    return qx_project_verify(key.data(), text.data(), static_cast<int>(length), sig.data()) != 0 ? JNI_TRUE : JNI_FALSE;
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, verifyRoot)(JNIEnv* env, jclass, jbyteArray message, jbyteArray signature) try {
    if (signature == nullptr || lengthOf(env, signature) != quavora::kSignatureBytes) return JNI_FALSE;
    const size_t length = lengthOf(env, message);
    if (length < 1) return JNI_FALSE;
    WipedBytes text, sig;
    WipedBytes::copyFrom(env, message, text);
    WipedBytes::copyFrom(env, signature, sig);
    // This call takes no key argument: only the message and the signature are passed.
    return qx_project_verify_root(text.data(), static_cast<int>(length), sig.data()) != 0 ? JNI_TRUE : JNI_FALSE;
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jbyteArray, containerBlock)(JNIEnv* env, jclass, jbyteArray header, jlong index, jbyteArray input,
                                   jboolean seal) try {
    const size_t length = lengthOf(env, input);
    // Opening removes a tag, so its input must be longer than the tag. Sealing accepts an empty
    // input. An index below zero is refused before it is cast to uint64_t.
    if (index < 0 || header == nullptr || lengthOf(env, header) != quavora::kContainerHeaderBytes ||
        input == nullptr || length > kMaxSealedBlock || (!seal && length <= quavora::kContainerTagBytes))
        return empty(env);
    WipedBytes head, in;
    WipedBytes::copyFrom(env, header, head);
    WipedBytes::copyFrom(env, input, in);
    // Sealing adds kContainerTagBytes to the length and opening removes them. Opening a
    // kMaxSealedBlock input expects exactly kContainerBlockBytes back.
    const size_t expected = seal ? length + quavora::kContainerTagBytes : length - quavora::kContainerTagBytes;
    WipedBytes out(expected);
    // dataOrNull is used for the input, which may be empty when sealing.
    const long written = qx_project_container_block(head.data(), static_cast<uint64_t>(index), in.dataOrNull(),
                                                    static_cast<int>(length), seal ? 1 : 0, out.data());
    // Anything other than exactly the expected byte count is treated as failure.
    if (written <= 0 || static_cast<size_t>(written) != expected) return empty(env);
    return newByteArray(env, out.data(), out.size());
} QX_JNI_FAILS_WITH(env, {})
