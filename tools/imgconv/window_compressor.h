// Compression into the image format's sliding-window stream: groups of one
// control byte (flags from bit 7 down, 1 = back-reference) and up to eight
// one-byte tokens, each a literal or a back-reference of 2..9 bytes copied
// from 1..32 bytes back, where bytes before the start read as zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace imgconv {

// Every token is one byte, so the fewest tokens give the shortest stream.
// Any tail of a back-reference is a back-reference too (same distance), so
// the greedy parse already needs no more tokens than any other; the dynamic
// programme finds the fewest by construction and serves as the default.
enum class Parse {
    Greedy,   // the longest match at every position
    Optimal,  // the fewest tokens, by dynamic programming from the end
};

// The stream that decodes to exactly `bytes`: no back-reference runs past
// the end, unused flags of the last group are 0.
std::vector<uint8_t> compressWindow(std::span<const uint8_t> bytes, Parse parse = Parse::Optimal);

}  // namespace imgconv
