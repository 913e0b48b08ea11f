// Conversions between Java values and the plain layer's types.
#pragma once

#include <jni.h>

#include <exception>
#include <string>
#include <vector>

namespace quavora::jni {

// Java string -> UTF-8. Null or unreadable strings give "". Surrogate pairs
// become one code point; unpaired surrogates are encoded on their own.
std::string text(JNIEnv* env, jstring s);

// A Java string naming a file, as UTF-8 by the rules of text(). False when it
// holds U+0000: the C string would end there and name another file. A null
// string gives "".
bool path(JNIEnv* env, jstring s, std::string& out);

// Encodes UTF-16 units as UTF-8 by the rules above (exposed for tests).
std::string utf8FromUtf16(const jchar* units, size_t length);

// Copies of Java arrays (empty vector for a null or empty array).
std::vector<float> floats(JNIEnv* env, jfloatArray a);
std::vector<double> doubles(JNIEnv* env, jdoubleArray a);
std::vector<int> ints(JNIEnv* env, jintArray a);

// Pointer to a copy's data, null for an empty copy.
template <typename T>
inline const T* dataOrNull(const std::vector<T>& v) { return v.empty() ? nullptr : v.data(); }

// UTF-8 -> Java string, decoded by the JVM's own UTF-8 decoder (characters
// outside the Basic Multilingual Plane intact, malformed bytes replaced).
// NewStringUTF would read the bytes as modified UTF-8 and garble four-byte
// sequences. Null on failure, with the JVM's exception pending.
jstring javaString(JNIEnv* env, const char* utf8);

jfloatArray newFloatArray(JNIEnv* env, const float* values, jsize length);
jdoubleArray newDoubleArray(JNIEnv* env, const double* values, jsize length);

// Raises Java's OutOfMemoryError for a failure to get memory (std::bad_alloc,
// or a size beyond what a container can hold) unless a Java exception is
// already pending; other failures raise nothing and only give the method's
// failure result.
void raiseOutOfMemory(JNIEnv* env, const std::exception& failure);

inline jboolean boolean(int plain) { return plain != 0 ? JNI_TRUE : JNI_FALSE; }

}  // namespace quavora::jni
