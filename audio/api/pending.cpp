// Entry points whose engine work has not been built yet. Each answers as the
// plain layer does for a missing engine (or with its documented failure code)
// so that callers get a defined result. An entry moves out of this file when
// its subsystem lands.
#include <cmath>
#include <cstring>
#include <string>

#include "api/engine_record.h"

extern "C" {


int qx_keys_arm(qx_handle, int, int) { return 0; }
void qx_keys_held(unsigned long long* out) {
    if (out != nullptr) out[0] = out[1] = 0;
}
int qx_keys_lowest(void) { return 0; }



void qx_set_voice(qx_handle, int, const float*, int, int, const double*, int) {}
void qx_set_voice_gain(qx_handle, int, float) {}
void qx_set_voice_presence(qx_handle, int, float) {}
void qx_set_voice_style(qx_handle, int, int) {}
void qx_set_voice_echo_beat(qx_handle, double) {}
void qx_set_voice_reverb(qx_handle, float) {}

int qx_encode_mp3(const char*, const char*, int, const char*) { return -2; }

}  // extern "C"
