// Test-only JNI library: gives an engine a backend whose devices do nothing by
// themselves, and drives its output and input in lockstep the way the devices
// would, so that a test in the JVM can record a take with a microphone signal
// of its own. The engine handle comes from libquavora_audio, whose handle
// registry this library cannot see; it is built from the same sources, so the
// handle's address and the engine's layout are the same on both sides.
#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "api/engine_record.h"
#include "devices/backend.h"
#include "engine/engine.h"
#include "support/quiet_backend.h"

namespace {

class SteppedBackend final : public qxtest::QuietBackend {
public:
    SteppedBackend() : QuietBackend(true, "stepped") {}
};

}  // namespace

#define QX_PROBE(ret, name) \
    extern "C" __attribute__((visibility("default"))) JNIEXPORT ret JNICALL Java_com_quavora_app_audio_VoiceProbe_##name

QX_PROBE(void, installBackend)(JNIEnv*, jclass, jlong engine) {
    quavora::engineAtHandle(engine)->useBackend(std::make_unique<SteppedBackend>());
}

// One device period: an output buffer heard at `nanos` is rendered, then the
// microphone buffer `mic`, which entered the microphone at the same moment, is
// delivered. Returns the rendered stereo buffer.
QX_PROBE(jfloatArray, step)(JNIEnv* env, jclass, jlong engine, jfloatArray mic, jlong nanos) {
    auto* e = quavora::engineAtHandle(engine);
    const jsize frames = env->GetArrayLength(mic);
    std::vector<float> in(static_cast<size_t>(frames)), out(2 * static_cast<size_t>(frames));
    env->GetFloatArrayRegion(mic, 0, frames, in.data());
    e->outputBuffer(out.data(), frames, quavora::hostTime(nanos));
    e->inputBuffer(in.data(), frames, quavora::hostTime(nanos));
    jfloatArray result = env->NewFloatArray(2 * frames);
    if (result != nullptr) env->SetFloatArrayRegion(result, 0, 2 * frames, out.data());
    return result;
}
