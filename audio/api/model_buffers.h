// Native memory for a model that the application reads into a direct byte
// buffer, wiped before it is released.
#pragma once

#include <jni.h>

namespace quavora::jni {

// A direct buffer over `size` fresh bytes of native memory; null for a size
// below 1, above what a Java buffer can address, or when memory is short.
jobject allocateModelBuffer(JNIEnv* env, jlong size);

// Wipes and releases the memory of a buffer that allocateModelBuffer made and
// that has not been released yet. Anything else is left alone: a second
// release, a slice or duplicate of such a buffer, a buffer Java allocated, a
// heap buffer, null.
void freeModelBuffer(JNIEnv* env, jobject buffer);

}  // namespace quavora::jni
