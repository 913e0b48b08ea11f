// Plain functions of the computer-keyboard piano: arming for an engine, the
// held notes, the lowest note, and the key events the toolkit forwards.
#include "api/engine_record.h"
#include "engine/keys.h"

using quavora::KeyboardPiano;

extern "C" {

int qx_keys_arm(qx_handle engine, int arm, int lowest) {
    quavora::EngineLease e(engine);
    return e && KeyboardPiano::shared().keysArm(&e.engine(), arm != 0, lowest) ? 1 : 0;
}

void qx_keys_held(unsigned long long* out) {
    if (out != nullptr) KeyboardPiano::shared().keysHeld(out);
}

int qx_keys_lowest(void) { return KeyboardPiano::shared().keysLowest(); }

int qx_keys_event(int keyCode, int down, long long window, int modifiers, int repeat) {
    return KeyboardPiano::shared().handlePlatform(keyCode, down != 0, window, modifiers, repeat != 0) ? 1 : 0;
}

}  // extern "C"
