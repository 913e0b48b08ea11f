// The registry of live engine handles (engine_record.h). One process-wide
// mutex guards the table; it is held only to look a handle up and count its
// leases, never while an engine works, and the render and device threads never
// take it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api/engine_record.h"
#include "base/limits.h"

namespace quavora {
namespace {

struct Entry {
    std::unique_ptr<EngineRecord> record;
    int64_t leases = 0;
    bool retiring = false;  // destroy has begun: no new leases
};

struct Registry {
    std::mutex mutex;
    std::condition_variable released;  // a lease of a retiring engine was returned
    std::unordered_map<qx_handle, Entry> entries;
    uint64_t issued = 0;
};

Registry& registry() {
    // Never destroyed: a call during the process's exit still finds a registry.
    static auto* r = new Registry;
    return *r;
}

// A handle carries the record's address in its low 48 bits (where user
// addresses live) and a 15-bit generation above them, so that a handle whose
// engine was destroyed does not come back to life when a new record is placed
// at the same address. An address that does not fit is used as it is.
qx_handle handleFor(const EngineRecord* record, uint64_t generation) {
    const auto address = reinterpret_cast<uint64_t>(record);
    if ((address & ~kHandleAddressMask) != 0) return static_cast<qx_handle>(address);
    return static_cast<qx_handle>(address | ((generation % 0x7fff + 1) << 48));
}

}  // namespace

qx_handle createEngine(int sampleRate) {
    if (!limits::sampleRate(sampleRate)) return 0;
    auto record = std::make_unique<EngineRecord>(sampleRate);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const qx_handle handle = handleFor(record.get(), ++r.issued);
    r.entries[handle].record = std::move(record);
    return handle;
}

void destroyEngine(qx_handle handle) {
    if (handle == 0) return;
    Registry& r = registry();
    std::unique_ptr<EngineRecord> record;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        const auto it = r.entries.find(handle);
        if (it == r.entries.end() || it->second.retiring) return;  // unknown, or another destroy has it
        // A rehash while this waits moves no element: the reference stays good.
        Entry& entry = it->second;
        entry.retiring = true;
        r.released.wait(lock, [&] { return entry.leases == 0; });
        record = std::move(entry.record);
        r.entries.erase(handle);
    }
    // Outside the registry's lock: ~Engine stops the devices and joins the
    // analysis thread first.
    record.reset();
}

EngineLease::EngineLease(qx_handle handle) : handle_(handle), record_(nullptr) {
    if (handle == 0) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(handle);
    if (it == r.entries.end() || it->second.retiring) return;
    ++it->second.leases;
    record_ = it->second.record.get();
}

EngineLease::~EngineLease() {
    if (record_ == nullptr) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Entry& entry = r.entries.find(handle_)->second;  // present until its last lease is returned
    if (--entry.leases == 0 && entry.retiring) r.released.notify_all();
}

Engine* liveEngine(qx_handle handle) {
    if (handle == 0) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(handle);
    return it == r.entries.end() || it->second.retiring ? nullptr : &it->second.record->engine;
}

}  // namespace quavora
