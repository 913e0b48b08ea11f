// An engine made through qx_create, for tests that drive it both through the
// plain functions (by its handle) and directly (through the Engine object).
// The handle is destroyed with the object.
#pragma once

#include <stdexcept>

#include "api/engine_record.h"
#include "api/qx.h"

namespace qxtest {

class EngineHandle {
public:
    explicit EngineHandle(int sampleRate) : handle(qx_create(sampleRate)), engine(checked(handle)) {}
    ~EngineHandle() { qx_destroy(handle); }
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;

    quavora::Engine* operator->() const { return &engine; }
    quavora::Engine& operator*() const { return engine; }

    const qx_handle handle;
    quavora::Engine& engine;

private:
    static quavora::Engine& checked(qx_handle h) {
        quavora::Engine* e = quavora::liveEngine(h);
        if (e == nullptr) throw std::runtime_error("qx_create refused the sample rate");
        return *e;
    }
};

}  // namespace qxtest
