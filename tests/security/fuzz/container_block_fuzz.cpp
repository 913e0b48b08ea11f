// libFuzzer target: container blocks opened from hostile bytes. The input
// is a flag byte, a header (made well-formed when the flag's low bit is set,
// so that the search reaches the cipher), an 8-byte block index and the
// block. Checked: a failed opening leaves only untouched or zeroed output; a
// block sealed from the same bytes opens to them, and fails with any one
// byte changed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "security/project_crypto.h"

namespace {
const uint8_t kKey[32] = {0x51, 0x75, 0x61, 0x76, 0x6f, 0x72, 0x61, 0x20, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x6b, 0x65, 0x79,
                          1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kUntouched = 0xCC;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 64 + 8) return 0;
    const uint8_t flags = data[0];
    uint8_t header[64];
    std::memcpy(header, data + 1, 64);
    if (flags & 1) {
        std::memcpy(header, "QUAVORA\x06", 8);
        const uint32_t blockSize = 262144;
        for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<uint8_t>(blockSize >> (8 * i));
        // Keep the length near the block edges and the 8 GiB limit.
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i) length |= uint64_t(header[12 + i]) << (8 * i);
        if (flags & 2) length = length % 4096;
        else if (flags & 4) length = 8589934592ull - 4 + length % 8;
        for (int i = 0; i < 8; ++i) header[12 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    uint64_t index = 0;
    for (int i = 0; i < 8; ++i) index |= uint64_t(data[65 + i]) << (8 * i);
    if (flags & 8) index %= 4;
    const uint8_t* block = data + 73;
    const size_t length = size - 73;

    // Open the bytes as they are.
    std::vector<uint8_t> out(length + 16, kUntouched);
    const long opened = quavora::containerBlock(kKey, header, index, block, length, false, out.data());
    if (opened < 0 || static_cast<size_t>(opened) + 16 > length + 16) __builtin_trap();
    if (opened == 0)
        for (uint8_t b : out)
            if (b != kUntouched && b != 0) __builtin_trap();

    // Seal them, open the result, and open it once more with a byte changed.
    std::vector<uint8_t> sealed(length + 16, kUntouched);
    const long written = quavora::containerBlock(kKey, header, index, block, length, true, sealed.data());
    if (written == 0) return 0;
    if (static_cast<size_t>(written) != length + 16) __builtin_trap();
    std::vector<uint8_t> plain(length, kUntouched);
    if (quavora::containerBlock(kKey, header, index, sealed.data(), sealed.size(), false, plain.data()) !=
            static_cast<long>(length) ||
        std::memcmp(plain.data(), block, length) != 0)
        __builtin_trap();
    sealed[(flags * 131u + length) % sealed.size()] ^= static_cast<uint8_t>(flags | 1);
    if (quavora::containerBlock(kKey, header, index, sealed.data(), sealed.size(), false, plain.data()) != 0)
        __builtin_trap();
    for (uint8_t b : plain)
        if (b != 0) __builtin_trap();
    return 0;
}
