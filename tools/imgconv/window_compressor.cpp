/*
 * Turns bytes into the sliding-window stream in three passes: the longest back-reference is found
 * for every position, a parse picks tokens from that table, and the tokens are packed under
 * control bytes. Both parses share the table and the token encoding, so they differ only in how
 * many bytes a step covers.
 */
#include "window_compressor.h"

#include <algorithm>

namespace imgconv {

namespace {

constexpr size_t kWindow = 32;
constexpr size_t kMinMatch = 2;
constexpr size_t kMaxMatch = 9;

struct Match {
    size_t length = 0;    // 0 or 1: no back-reference here
    size_t distance = 0;  // 1..32 bytes back
};

// The longest back-reference at every position. The copy runs byte by byte,
// so a match may overlap the bytes it produces.
std::vector<Match> longestMatches(std::span<const uint8_t> bytes)
{
    const size_t n = bytes.size();
    // Zeros at the very start can match at once: for 0 0 0 the first position gets length 3 at
    // distance 1.
    auto before = [&](size_t i, size_t distance) -> uint8_t { return i < distance ? 0 : bytes[i - distance]; };
    std::vector<Match> matches(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t limit = std::min(kMaxMatch, n - i);
        for (size_t distance = 1; distance <= kWindow; ++distance) {
            size_t length = 0;
            while (length < limit && bytes[i + length] == before(i + length, distance)) ++length;
            // The strict comparison keeps the shortest distance among equally long matches.
            if (length > matches[i].length) matches[i] = {length, distance};
            if (length == limit) break;
        }
    }
    return matches;
}

struct Token {
    bool reference;
    uint8_t byte;
};

Token reference(const Match& match, size_t length)
{
    // The distance fills the upper five bits, the length the lower three: distance 1 with length 9
    // gives 31 << 3 | 7 = 255, distance 32 with length 2 gives 0.
    const size_t k = kWindow - match.distance;
    return {true, static_cast<uint8_t>(k << 3 | (length - kMinMatch))};
}

std::vector<Token> parseGreedy(std::span<const uint8_t> bytes, const std::vector<Match>& matches)
{
    std::vector<Token> tokens;
    for (size_t i = 0; i < bytes.size();) {
        const Match& match = matches[i];
        if (match.length >= kMinMatch) {
            tokens.push_back(reference(match, match.length));
            i += match.length;
        } else {
            tokens.push_back({false, bytes[i]});
            ++i;
        }
    }
    return tokens;
}

// Fewest tokens from each position to the end; every shorter prefix of a
// match is a match too, so each position tries lengths 2..longest.
std::vector<Token> parseOptimal(std::span<const uint8_t> bytes, const std::vector<Match>& matches)
{
    const size_t n = bytes.size();
    std::vector<size_t> cost(n + 1, 0);
    std::vector<size_t> step(n + 1, 1);
    // Running backwards means cost[i + length] is final when it is read; cost[n] = 0 stands for
    // the end.
    for (size_t i = n; i-- > 0;) {
        cost[i] = cost[i + 1] + 1;
        step[i] = 1;
        for (size_t length = kMinMatch; length <= matches[i].length; ++length) {
            // On a tie the longer step wins, and a back-reference wins over a literal.
            if (cost[i + length] + 1 <= cost[i]) {
                cost[i] = cost[i + length] + 1;
                step[i] = length;
            }
        }
    }
    std::vector<Token> tokens;
    tokens.reserve(cost[0]);
    for (size_t i = 0; i < n; i += step[i])
        tokens.push_back(step[i] == 1 ? Token{false, bytes[i]} : reference(matches[i], step[i]));
    return tokens;
}

}  // namespace

std::vector<uint8_t> compressWindow(std::span<const uint8_t> bytes, Parse parse)
{
    const std::vector<Match> matches = longestMatches(bytes);
    const std::vector<Token> tokens =
        parse == Parse::Greedy ? parseGreedy(bytes, matches) : parseOptimal(bytes, matches);
    std::vector<uint8_t> stream;
    // One control byte per started group of eight: 9 tokens take 9 + 2 = 11 bytes.
    stream.reserve(tokens.size() + (tokens.size() + 7) / 8);
    size_t control = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i % 8 == 0) {
            // The control byte goes in as 0 and collects its flags while its tokens are appended
            // behind it.
            control = stream.size();
            stream.push_back(0);
        }
        if (tokens[i].reference) stream[control] = static_cast<uint8_t>(stream[control] | 0x80u >> (i % 8));
        stream.push_back(tokens[i].byte);
    }
    return stream;
}

}  // namespace imgconv
