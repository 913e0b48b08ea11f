// Counts heap allocations and frees made by the calling thread while armed.
// Uses the sanitizer runtime's malloc/free hooks, which see every allocation
// (malloc, operator new, posix_memalign) including those inside shared libraries.
#pragma once

#include <cstdint>

namespace qxtest {

class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    int64_t allocations() const;
    int64_t frees() const;
};

// True when the hooks are available in this build (always under ASan/TSan).
bool allocationHooksAvailable();

}  // namespace qxtest
