/*
 * Installs the sanitizer's malloc and free hooks once, at static initialisation; they bump
 * thread-local counters only while the calling thread is armed. Without a sanitizer runtime the
 * weak declaration resolves to null, and nothing is installed. Each scope resets and arms its
 * thread's counters and disarms them on destruction, so nested scopes reset and end one shared
 * count.
 */
#include "support/alloc_counter.h"

#include <cstddef>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace qxtest {
namespace {
thread_local bool armed = false;
thread_local int64_t allocs = 0;
thread_local int64_t frees_ = 0;

void onMalloc(const volatile void*, size_t) {
    if (armed) ++allocs;
}
void onFree(const volatile void* p) {
    if (armed && p != nullptr) ++frees_;
}

bool installHooks() {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) return false;
    return __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
}
const bool hooksInstalled = installHooks();
}  // namespace

bool allocationHooksAvailable() { return hooksInstalled; }

AllocationScope::AllocationScope() {
    allocs = 0;
    frees_ = 0;
    armed = true;
}
AllocationScope::~AllocationScope() { armed = false; }
int64_t AllocationScope::allocations() const { return allocs; }
int64_t AllocationScope::frees() const { return frees_; }

}  // namespace qxtest
