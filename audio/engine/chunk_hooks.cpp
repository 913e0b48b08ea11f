// Calls from the render pipeline into the takes and their reverb, which are
// not built yet. Each has the effect its feature has with nothing loaded; a
// feature removes its hook from here when it lands.
#include "engine/engine.h"

namespace quavora {

void Engine::resetVoices() {}
void Engine::mixVoices(float*, int, double, double) {}    // no takes: voiceBus stays silent
void Engine::reverbProcess(const float*, float*, int) {}  // send 0 adds nothing
void Engine::reverbClear() {}

}  // namespace quavora
