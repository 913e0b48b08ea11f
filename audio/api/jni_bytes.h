// Java byte arrays in native buffers that are wiped when released, for the
// secrets and plaintexts that pass through the signing and keychain methods.
#pragma once

#include <jni.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

namespace quavora::jni {

class WipedBytes {
public:
    explicit WipedBytes(size_t size = 0) : bytes_(size) {}
    ~WipedBytes() { wipe(); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    // A copy of a Java array; empty for a null array.
    static void copyFrom(JNIEnv* env, jbyteArray array, WipedBytes& out) {
        out.wipe();
        if (array == nullptr) return;
        const jsize n = env->GetArrayLength(array);
        if (n <= 0) return;
        out.bytes_.resize(static_cast<size_t>(n));
        env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte*>(out.bytes_.data()));
    }

    void wipe() {
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    void resize(size_t size) {
        wipe();
        bytes_.resize(size);
    }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    // Null for an empty buffer, as the plain functions expect for "none".
    const uint8_t* dataOrNull() const { return bytes_.empty() ? nullptr : bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

// A new Java array holding count bytes (an empty array for count 0); null
// only when the JVM cannot allocate it, with its exception pending.
inline jbyteArray newByteArray(JNIEnv* env, const uint8_t* bytes, size_t count) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(count));
    if (array != nullptr && count > 0)
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(count), reinterpret_cast<const jbyte*>(bytes));
    return array;
}

}  // namespace quavora::jni
