#include "api/model_buffers.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace quavora::jni {

namespace {
// Every buffer handed out and not yet released: its address, its size and a
// weak reference to the very buffer object, so that a view of the same memory
// (slice, duplicate) or a stale buffer whose address malloc has reused is
// never taken for it.
struct Allocation {
    size_t size;
    jweak buffer;
};
std::mutex gMutex;
std::unordered_map<void*, Allocation>& allocations() {
    static auto* map = new std::unordered_map<void*, Allocation>();  // outlives every caller
    return *map;
}

void wipe(void* memory, size_t size) {
    // explicit_bzero is never removed by the optimiser, although the memory is
    // released right after it.
    explicit_bzero(memory, size);
}
}  // namespace

jobject allocateModelBuffer(JNIEnv* env, jlong size) {
    // A Java buffer's capacity is an int.
    if (size < 1 || size > INT_MAX) return nullptr;
    void* memory = std::malloc(static_cast<size_t>(size));
    if (memory == nullptr) return nullptr;
    jobject buffer = env->NewDirectByteBuffer(memory, size);
    jweak weak = buffer != nullptr ? env->NewWeakGlobalRef(buffer) : nullptr;
    if (weak == nullptr) {
        if (buffer != nullptr) env->DeleteLocalRef(buffer);
        std::free(memory);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    allocations()[memory] = Allocation{static_cast<size_t>(size), weak};
    return buffer;
}

void freeModelBuffer(JNIEnv* env, jobject buffer) {
    if (buffer == nullptr) return;
    void* memory = env->GetDirectBufferAddress(buffer);
    if (memory == nullptr) return;  // not a direct buffer
    Allocation allocation{};
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = allocations().find(memory);
        if (it == allocations().end() || !env->IsSameObject(buffer, it->second.buffer)) return;
        allocation = it->second;
        allocations().erase(it);
    }
    env->DeleteWeakGlobalRef(allocation.buffer);
    wipe(memory, allocation.size);
    std::free(memory);
}

}  // namespace quavora::jni
