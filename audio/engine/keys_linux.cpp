// The computer-keyboard piano on Linux. There is no application-local native
// key hook: the application's toolkit forwards each key event of its windows
// (qx_keys_event), naming the physical key by its evdev code, which this table
// maps to the layout's key code of the same position.
#include <linux/input-event-codes.h>

#include "engine/keys.h"

namespace quavora {

int KeyboardPiano::layoutKeyOf(int platformKeyCode) {
    switch (platformKeyCode) {
        case KEY_A: return 0;
        case KEY_S: return 1;
        case KEY_D: return 2;
        case KEY_F: return 3;
        case KEY_H: return 4;
        case KEY_G: return 5;
        case KEY_Z: return 6;
        case KEY_X: return 7;
        case KEY_C: return 8;
        case KEY_V: return 9;
        // 10 is the ISO section key, whose evdev position differs between
        // keyboards; it plays nothing either way and is left out.
        case KEY_B: return 11;
        case KEY_Q: return 12;
        case KEY_W: return 13;
        case KEY_E: return 14;
        case KEY_R: return 15;
        case KEY_Y: return 16;
        case KEY_T: return 17;
        case KEY_1: return 18;
        case KEY_2: return 19;
        case KEY_3: return 20;
        case KEY_4: return 21;
        case KEY_6: return 22;
        case KEY_5: return 23;
        case KEY_EQUAL: return 24;
        case KEY_9: return 25;
        case KEY_7: return 26;
        case KEY_MINUS: return 27;
        case KEY_8: return 28;
        case KEY_0: return 29;
        case KEY_RIGHTBRACE: return 30;
        case KEY_O: return 31;
        case KEY_U: return 32;
        case KEY_LEFTBRACE: return 33;
        case KEY_I: return 34;
        case KEY_P: return 35;
        case KEY_ENTER: return 36;
        case KEY_L: return 37;
        case KEY_J: return 38;
        case KEY_APOSTROPHE: return 39;
        case KEY_K: return 40;
        case KEY_SEMICOLON: return 41;
        case KEY_BACKSLASH: return 42;
        case KEY_COMMA: return 43;
        case KEY_SLASH: return 44;
        case KEY_N: return 45;
        case KEY_M: return 46;
        case KEY_DOT: return 47;
        default: return -1;
    }
}

bool KeyboardPiano::handlePlatform(int platformKeyCode, bool down, int64_t window, int modifiers, bool repeat) {
    const int code = layoutKeyOf(platformKeyCode);
    if (code < 0) return false;  // a key outside the layout passes on
    KeyEvent event;
    event.keyCode = code;
    event.down = down;
    event.window = window;
    event.modifiers = modifiers;
    event.repeat = repeat;
    return handle(event);
}

}  // namespace quavora
