// Plain functions of the voice takes: look the handle up (an unknown or
// destroyed one counts as null), copy what the engine keeps, call the engine
// while holding it.
#include <utility>
#include <vector>

#include "api/failure_result.h"
#include "api/engine_record.h"

using quavora::EngineLease;
using quavora::VoiceClip;

extern "C" {

void qx_set_voice(qx_handle engine, int index, const float* samples, int count, int sampleRate, const double* clips,
                  int clipCount) try {
    EngineLease e(engine);
    if (!e) return;
    std::vector<float> take;
    std::vector<VoiceClip> placed;
    // Without samples the slot is emptied: no samples, no clips.
    if (samples != nullptr && count > 0) {
        take.assign(samples, samples + count);
        if (clips != nullptr && clipCount > 0) {
            placed.reserve(static_cast<size_t>(clipCount));
            for (int i = 0; i < clipCount; ++i) {
                const double* c = clips + 4 * static_cast<size_t>(i);
                placed.push_back(VoiceClip{c[0], c[1], c[2], c[3]});
            }
        }
    }
    e->setVoice(index, std::move(take), sampleRate, std::move(placed));
} QX_FAILS_WITH()

void qx_set_voice_gain(qx_handle engine, int index, float gain) try {
    if (EngineLease e{engine}) e->voices().setGain(index, gain);
} QX_FAILS_WITH()

void qx_set_voice_presence(qx_handle engine, int index, float presence) try {
    if (EngineLease e{engine}) e->voices().setPresence(index, presence);
} QX_FAILS_WITH()

void qx_set_voice_style(qx_handle engine, int index, int style) try {
    if (EngineLease e{engine}) e->voices().setStyle(index, style);
} QX_FAILS_WITH()

void qx_set_voice_echo_beat(qx_handle engine, double seconds) try {
    if (EngineLease e{engine}) e->voices().setEchoBeat(seconds);
} QX_FAILS_WITH()

void qx_set_voice_reverb(qx_handle engine, float send) try {
    if (EngineLease e{engine}) e->voices().setReverbSend(send);
} QX_FAILS_WITH()

void qx_set_voice_keep_pitch(qx_handle engine, int on) try {
    if (EngineLease e{engine}) e->voices().setKeepPitch(on != 0);
} QX_FAILS_WITH()

}  // extern "C"
