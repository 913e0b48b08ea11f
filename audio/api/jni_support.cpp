/*
 * Converts between Java values and the C++ types the plain layer takes. Strings go from UTF-16 to
 * UTF-8 through utf8FromUtf16 and appendCodePoint. Primitive arrays are copied whole into vectors
 * by one template that calls the matching JNIEnv region getter. Native results go back as new Java
 * strings and arrays. raiseOutOfMemory is what QX_JNI_FAILS_WITH calls from a method's catch
 * handler, turning a native allocation failure into a pending Java exception; no state is kept
 * between calls.
 */
#include "api/jni_support.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace quavora::jni {

namespace {
// Writes one code point as one to four UTF-8 bytes, chosen by range; for example U+00E9 gives 0xC0
// | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9. A lone surrogate (0xD800 to 0xDFFF) takes the three-byte
// branch like any other value below 0x10000.
void appendCodePoint(std::string& out, uint32_t cp) {
    if (cp <= 0x7F) {
        out.push_back(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Getter is a pointer to the JNIEnv member that reads a region of the array type; for T = int the
// buffer is handed over as jint*, whose size ints() checks.
template <typename Array, typename T, typename Getter>
std::vector<T> copyArray(JNIEnv* env, Array a, Getter get) {
    std::vector<T> out;
    if (a == nullptr) return out;
    const jsize n = env->GetArrayLength(a);
    // A zero length returns before the getter is called, so the data of an empty vector is never
    // handed to the JVM.
    if (n <= 0) return out;
    out.assign(static_cast<size_t>(n), T{});
    (env->*get)(a, 0, n, reinterpret_cast<typename std::conditional<std::is_same_v<T, int>, jint, T>::type*>(out.data()));
    return out;
}
}  // namespace

std::string utf8FromUtf16(const jchar* units, size_t length) {
    std::string out;
    // Reserves one byte per unit, which is exact for ASCII text; longer encodings grow the string.
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t cp = units[i];
        // A high surrogate joins the next unit only when that unit is a low surrogate; otherwise
        // it is encoded alone. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
        // written as four bytes, and i skips the low unit.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
            const uint32_t low = units[i + 1];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        appendCodePoint(out, cp);
    }
    return out;
}

std::string text(JNIEnv* env, jstring s) {
    if (s == nullptr) return {};
    // GetStringChars gives no terminator, so the unit count comes from GetStringLength.
    const jsize length = env->GetStringLength(s);
    const jchar* units = env->GetStringChars(s, nullptr);
    // The JVM could not supply the characters: the caller sees "", the same as for a null string.
    if (units == nullptr) return {};
    std::string out = utf8FromUtf16(units, static_cast<size_t>(length));
    env->ReleaseStringChars(s, units);
    return out;
}

bool path(JNIEnv* env, jstring s, std::string& out) {
    out = text(env, s);
    // text() keeps U+0000 as a 0x00 byte, and c_str() would end the name there.
    return out.find('\0') == std::string::npos;
}

std::vector<float> floats(JNIEnv* env, jfloatArray a) {
    return copyArray<jfloatArray, float>(env, a, &JNIEnv::GetFloatArrayRegion);
}
std::vector<double> doubles(JNIEnv* env, jdoubleArray a) {
    return copyArray<jdoubleArray, double>(env, a, &JNIEnv::GetDoubleArrayRegion);
}
std::vector<int> ints(JNIEnv* env, jintArray a) {
    static_assert(sizeof(jint) == sizeof(int));
    return copyArray<jintArray, int>(env, a, &JNIEnv::GetIntArrayRegion);
}

jstring javaString(JNIEnv* env, const char* utf8) {
    const size_t n = utf8 != nullptr ? std::strlen(utf8) : 0;
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(utf8[i]) < 0x80;
    // ASCII is the same in standard and modified UTF-8, so NewStringUTF builds it directly; a null
    // or empty input gives an empty Java string.
    if (ascii) return env->NewStringUTF(n > 0 ? utf8 : "");  // the same in both encodings
    // A Java byte array's length is a jsize, so longer text cannot be handed over.
    if (n > 0x7fffffffu) return nullptr;
    jbyteArray bytes = env->NewByteArray(static_cast<jsize>(n));
    if (bytes == nullptr) return nullptr;
    env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(n), reinterpret_cast<const jbyte*>(utf8));
    jclass stringClass = env->FindClass("java/lang/String");
    jclass charsets = env->FindClass("java/nio/charset/StandardCharsets");
    jstring result = nullptr;
    // A failed lookup leaves result null with the JVM's exception pending; the local references
    // already made are still deleted below.
    if (stringClass != nullptr && charsets != nullptr) {
        jfieldID utf8Field = env->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
        jmethodID ctor = env->GetMethodID(stringClass, "<init>", "([BLjava/nio/charset/Charset;)V");
        jobject charset = utf8Field != nullptr ? env->GetStaticObjectField(charsets, utf8Field) : nullptr;
        if (ctor != nullptr && charset != nullptr) {
            result = static_cast<jstring>(env->NewObject(stringClass, ctor, bytes, charset));
        }
        if (charset != nullptr) env->DeleteLocalRef(charset);
    }
    if (charsets != nullptr) env->DeleteLocalRef(charsets);
    if (stringClass != nullptr) env->DeleteLocalRef(stringClass);
    // Deleting every local reference keeps a caller that makes many strings in one native call
    // from filling the JVM's local reference table.
    env->DeleteLocalRef(bytes);
    return result;
}

jfloatArray newFloatArray(JNIEnv* env, const float* values, jsize length) {
    jfloatArray a = env->NewFloatArray(length);
    // An empty array needs no region copy, so values may then be null.
    if (a != nullptr && length >= 1) env->SetFloatArrayRegion(a, 0, length, values);
    return a;
}

jdoubleArray newDoubleArray(JNIEnv* env, const double* values, jsize length) {
    jdoubleArray a = env->NewDoubleArray(length);
    if (a != nullptr && length >= 1) env->SetDoubleArrayRegion(a, 0, length, values);
    return a;
}

void raiseOutOfMemory(JNIEnv* env, const std::exception& failure) {
    // An exception already pending, such as one from a failed JVM allocation, is left as it is and
    // not replaced.
    if (env == nullptr || env->ExceptionCheck()) return;
    // Only bad_alloc and length_error count as memory running out; for any other exception no Java
    // exception is raised.
    if (dynamic_cast<const std::bad_alloc*>(&failure) == nullptr &&
        dynamic_cast<const std::length_error*>(&failure) == nullptr)
        return;
    // If the error class itself cannot be found, FindClass leaves its own exception pending.
    if (jclass error = env->FindClass("java/lang/OutOfMemoryError")) {
        env->ThrowNew(error, "native memory exhausted");
        env->DeleteLocalRef(error);
    }
}

}  // namespace quavora::jni
