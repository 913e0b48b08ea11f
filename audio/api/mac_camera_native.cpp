// JNI methods of com.quavora.app.ui.sing.MacCameraNative. The class argument
// is unused; a handle is the address of a qx_camera.
#include <jni.h>

#include <string>

#include "api/failure_result.h"
#include "api/camera_handle.h"
#include "api/jni_support.h"
#include "api/qx.h"
#include "media/picture.h"

using namespace quavora::jni;

// Builds the exported symbol Java_com_quavora_app_ui_sing_MacCameraNative_<name> with C linkage,
// which is the name the JVM binds the Java class's native method to.
#define QX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quavora_app_ui_sing_MacCameraNative_##name

namespace {
// A jlong of 0 becomes a null qx_camera, which each qx_camera_* function answers with its failure
// value.
qx_camera* cameraOf(jlong handle) { return reinterpret_cast<qx_camera*>(static_cast<intptr_t>(handle)); }
}  // namespace

// {} is the zero value of the return type (false or 0), returned when a standard exception is
// caught.
QX_JNI(jboolean, present)(JNIEnv*, jclass) try { return boolean(qx_camera_present()); } QX_FAILS_WITH({})
QX_JNI(jint, access)(JNIEnv*, jclass) try { return qx_camera_access(); } QX_FAILS_WITH({})
QX_JNI(jboolean, request)(JNIEnv*, jclass) try { return boolean(qx_camera_request()); } QX_FAILS_WITH({})
QX_JNI(jlong, open)(JNIEnv*, jclass) try { return static_cast<jlong>(reinterpret_cast<intptr_t>(qx_camera_open(1))); } QX_FAILS_WITH({})
QX_JNI(jboolean, running)(JNIEnv*, jclass, jlong handle) try { return boolean(qx_camera_running(cameraOf(handle))); } QX_FAILS_WITH({})

QX_JNI(jlong, frame)(JNIEnv* env, jclass, jlong handle, jbyteArray pixels, jlong last) try {
    // The array must hold exactly one picture of kPictureBytes; any other length returns 0 without
    // touching the camera.
    if (pixels == nullptr || env->GetArrayLength(pixels) != quavora::kPictureBytes) return 0;
    // The JVM may pin the array or hand out a copy; the frame is written straight into these bytes
    // either way.
    jbyte* bytes = env->GetByteArrayElements(pixels, nullptr);
    if (bytes == nullptr) return 0;
    bool copied = false;
    int64_t n = 0;
    // The camera reports through copied whether it wrote a picture into the bytes.
    if (qx_camera* camera = cameraOf(handle)) n = camera->camera->frame(reinterpret_cast<uint8_t*>(bytes), last, &copied);
    // JNI_ABORT releases the elements without copying back, so the Java array keeps its old
    // picture when nothing new was written; mode 0 copies back and releases.
    env->ReleaseByteArrayElements(pixels, bytes, copied ? 0 : JNI_ABORT);
    return n;
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, start)(JNIEnv* env, jclass, jlong handle, jstring path) try {
    std::string p;  // standard UTF-8 without U+0000, see VideoWriter.open
    // A null path, one holding U+0000 or an empty one returns false before the camera is asked.
    if (path == nullptr || !quavora::jni::path(env, path, p) || p.empty()) return JNI_FALSE;
    return boolean(qx_camera_start(cameraOf(handle), p.c_str()));
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(jboolean, latest)(JNIEnv* env, jclass, jlong handle, jdoubleArray time, jlongArray nanos) try {
    // Each output array needs room for one element; both are written only after qx_camera_latest
    // succeeds.
    if (time == nullptr || nanos == nullptr || env->GetArrayLength(time) < 1 || env->GetArrayLength(nanos) < 1) return JNI_FALSE;
    double t = 0;
    long long n = 0;
    if (!qx_camera_latest(cameraOf(handle), &t, &n)) return JNI_FALSE;
    // The plain layer gives long long; SetLongArrayRegion needs a jlong.
    const jlong at = n;
    env->SetDoubleArrayRegion(time, 0, 1, &t);
    env->SetLongArrayRegion(nanos, 0, 1, &at);
    return JNI_TRUE;
} QX_JNI_FAILS_WITH(env, {})

QX_JNI(void, hold)(JNIEnv*, jclass, jlong handle, jboolean hold) try { qx_camera_hold(cameraOf(handle), hold ? 1 : 0); } QX_FAILS_WITH()
QX_JNI(jboolean, stop)(JNIEnv*, jclass, jlong handle) try { return boolean(qx_camera_stop(cameraOf(handle))); } QX_FAILS_WITH({})
QX_JNI(void, close)(JNIEnv*, jclass, jlong handle) try { qx_camera_close(cameraOf(handle)); } QX_FAILS_WITH()
