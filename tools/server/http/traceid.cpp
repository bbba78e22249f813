/*
 * Builds a UUID from 16 random bytes that each calling thread draws from its own 4096-byte block,
 * refilled when too little is left.
 */
#include "traceid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

namespace kserver {

namespace {

constexpr size_t kBlock = 4096;

struct RandomBlock
{
    std::array<unsigned char, kBlock> bytes{};
    // Starts out as spent, so the first take() fills the block before copying.
    size_t used = kBlock;

    void take(unsigned char* out, size_t size)
    {
        // A block serves 256 ids of 16 bytes. The size must not exceed kBlock, or the copy would
        // run past the refilled block.
        if (used + size > bytes.size()) {
            refill();
            used = 0;
        }
        std::memcpy(out, bytes.data() + used, size);
        used += size;
    }

    void refill()
    {
        size_t filled = 0;
        while (filled < bytes.size()) {
            // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on
            // from filled.
            const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
            if (got > 0) {
                filled += static_cast<size_t>(got);
            } else if (got < 0 && errno != EINTR) {
                break;
            }
        }
        if (filled == bytes.size())
            return;
        // No kernel randomness (not expected on any supported system): ids stay unique,
        // which is all a trace id needs.
        std::random_device device;
        for (; filled < bytes.size(); ++filled)
            bytes[filled] = static_cast<unsigned char>(device());
    }
};

}  // namespace

std::string TraceId::next()
{
    thread_local RandomBlock block;
    unsigned char b[16];
    block.take(b, sizeof b);
    // Replaces the high half only: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof b; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kHex[b[i] >> 4];
        text += kHex[b[i] & 0x0f];
    }
    return text;
}

}  // namespace kserver
