// What an engine handle points at: the engine followed by the last stopped take.
#pragma once

#include <vector>

#include "api/qx.h"
#include "capture/recorded_segment.h"
#include "engine/engine.h"

namespace quavora {

struct EngineRecord {
    explicit EngineRecord(int sampleRate) : engine(sampleRate) {}
    Engine engine;  // first member: the handle's address is the engine's address
    std::vector<float> takeSamples;
    std::vector<RecordedSegment> takeSegments;
};

inline EngineRecord* recordOf(qx_handle handle) { return reinterpret_cast<EngineRecord*>(handle); }
inline Engine* engineOf(qx_handle handle) { return reinterpret_cast<Engine*>(handle); }

}  // namespace quavora
