// Plain functions of the computer-keyboard piano: arming for an engine, the
// held notes, the lowest note, and the key events the toolkit forwards.
#include "api/failure_result.h"
#include "api/engine_record.h"
#include "engine/keys.h"

using quavora::KeyboardPiano;

extern "C" {

int qx_keys_arm(qx_handle engine, int arm, int lowest) try {
    quavora::EngineLease e(engine);
    return e && KeyboardPiano::shared().keysArm(&e.engine(), arm != 0, lowest) ? 1 : 0;
} QX_FAILS_WITH(0)

void qx_keys_held(unsigned long long* out) try {
    if (out != nullptr) KeyboardPiano::shared().keysHeld(out);
} QX_FAILS_WITH()

int qx_keys_lowest(void) try { return KeyboardPiano::shared().keysLowest(); } QX_FAILS_WITH(0)

int qx_keys_event(int keyCode, int down, long long window, int modifiers, int repeat) try {
    return KeyboardPiano::shared().handlePlatform(keyCode, down != 0, window, modifiers, repeat != 0) ? 1 : 0;
} QX_FAILS_WITH(0)

}  // extern "C"
