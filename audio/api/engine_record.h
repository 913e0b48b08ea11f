// What an engine handle stands for: the engine followed by the last stopped
// take, and the registry that turns handles into engines.
//
// A handle holds the record's address, tagged with a generation so that a
// destroyed engine's handle stays dead when a new record takes its place. The
// registry knows every live handle: one that was never made, or whose engine
// was destroyed, finds nothing, and every plain function then answers as for
// the null handle. A plain function holds its engine through an EngineLease for
// the whole call; qx_destroy takes the handle out of the registry at once and
// waits until the last lease is returned before it destroys the engine, so a
// call racing with a destroy either runs on a whole engine or finds none.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "api/qx.h"
#include "capture/recorded_segment.h"
#include "engine/engine.h"

namespace quavora {

struct EngineRecord {
    explicit EngineRecord(int sampleRate) : engine(sampleRate) {}
    Engine engine;
    // The last stopped take, filled by qx_record_stop and handed out by the
    // qx_take_* functions; guarded so that two of those calls never meet.
    std::mutex takeMutex;
    std::vector<float> takeSamples;
    std::vector<RecordedSegment> takeSegments;
};

// Hands the last take's samples (segments: four doubles each, as
// qx_take_segments gives them) to `keep` under the take lock, and releases
// them only when `keep` answers true, having made its own copy: a copy that
// fails (out of memory) leaves the take to be fetched again. False for a dead
// handle or an empty take.
bool keepTakeSamples(qx_handle handle, const std::function<bool(const float*, size_t)>& keep);
bool keepTakeSegments(qx_handle handle, const std::function<bool(const double*, size_t)>& keep);

// Makes an engine and its handle; 0 when the sample rate cannot be served.
qx_handle createEngine(int sampleRate);
// Takes the handle out of use and destroys its engine once no call holds it.
// An unknown or already destroyed handle does nothing.
void destroyEngine(qx_handle handle);

// The engine of a live handle, held for the lease's lifetime. Empty (false)
// for the null handle, an unknown one or one being destroyed.
class EngineLease {
public:
    explicit EngineLease(qx_handle handle);
    ~EngineLease();
    EngineLease(const EngineLease&) = delete;
    EngineLease& operator=(const EngineLease&) = delete;

    explicit operator bool() const { return record_ != nullptr; }
    Engine* operator->() const { return &record_->engine; }
    Engine& engine() const { return record_->engine; }
    EngineRecord& record() const { return *record_; }

private:
    qx_handle handle_;
    EngineRecord* record_;
};

// The engine of a live handle without holding it: only for a caller that keeps
// the handle alive itself for as long as it uses the engine (tests,
// benchmarks). Null for a handle that is not live.
Engine* liveEngine(qx_handle handle);

// The bits of a handle that hold the record's address.
constexpr uint64_t kHandleAddressMask = (uint64_t{1} << 48) - 1;
// The engine a handle was made for, read from the handle alone, unchecked: for
// test code in another library (with a registry of its own) that is handed a
// live handle, where addresses fit in 48 bits.
inline Engine* engineAtHandle(qx_handle handle) {
    return &reinterpret_cast<EngineRecord*>(static_cast<uint64_t>(handle) & kHandleAddressMask)->engine;
}

}  // namespace quavora
