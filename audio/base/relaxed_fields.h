// Fields of ring slots that one thread writes while others read older ones:
// every access is atomic so that a reader never sees a torn value, and
// relaxed because each ring orders its slots through its own counter.
#pragma once

#include <atomic>

namespace quavora {

template <typename T>
void putRelaxed(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T getRelaxed(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

}  // namespace quavora
