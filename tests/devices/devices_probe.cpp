// Test-only JNI library: gives an engine a backend that reports a chosen
// active output UID, so that the binding's handling of any UID length and
// content can be checked through a real JVM. The engine handle comes from
// libquavora_audio, whose handle registry this library cannot see; it is built
// from the same sources, so the handle's address and the engine's layout are
// the same on both sides.
#include <jni.h>

#include <memory>
#include <mutex>
#include <string>

#include "api/engine_record.h"
#include "devices/backend.h"
#include "engine/engine.h"
#include "support/quiet_backend.h"

namespace {

class FixedBackend final : public qxtest::QuietBackend {
public:
    explicit FixedBackend(std::string uid) : QuietBackend(true, std::move(uid)) {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) JNIEXPORT void JNICALL
Java_com_quavora_app_audio_DevicesProbe_installBackend(JNIEnv* env, jclass, jlong engine, jbyteArray uid) {
    auto* e = quavora::engineAtHandle(engine);
    const jsize n = env->GetArrayLength(uid);
    std::string bytes(static_cast<size_t>(n), '\0');
    env->GetByteArrayRegion(uid, 0, n, reinterpret_cast<jbyte*>(bytes.data()));
    e->useBackend(std::make_unique<FixedBackend>(std::move(bytes)));
}
