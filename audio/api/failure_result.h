// Failures are results, never exceptions across the interface. Every exported
// function's body is a function-try-block closed by one of these handlers, so
// that memory running out (std::bad_alloc) or any other standard exception
// thrown underneath answers the function's failure result: the call fails and
// the process, the JVM and the engine go on.
//
//   int qx_thing(...) try { ... } QX_FAILS_WITH(0)
//   void qx_other(...) try { ... } QX_FAILS_WITH()
//
// A JNI method that converts Java values also raises Java's OutOfMemoryError
// when the memory for the conversion cannot be had:
//
//   QX_JNI(jint, nativeThing)(JNIEnv* env, ...) try { ... } QX_JNI_FAILS_WITH(env, 0)
#pragma once

#include <exception>

#define QX_FAILS_WITH(...)            \
    catch (const std::exception&) {   \
        return __VA_ARGS__;           \
    }

#define QX_JNI_FAILS_WITH(env, ...)                          \
    catch (const std::exception& failure) {                  \
        ::quavora::jni::raiseOutOfMemory(env, failure);      \
        return __VA_ARGS__;                                  \
    }
