// Reading a fuzz input as a sequence of small choices; past its end every
// choice reads 0, so that any input is a valid one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t length) : data_(data), left_(length) {}

    uint8_t byte()
    {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }
    uint16_t word16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t word32() { return word16() | static_cast<uint32_t>(word16()) << 16; }
    // A value in [low, high].
    int32_t range(int32_t low, int32_t high)
    {
        const uint32_t span = static_cast<uint32_t>(high - low) + 1u;
        return low + static_cast<int32_t>(word32() % span);
    }
    // What is left, as text.
    std::string rest()
    {
        std::string text(reinterpret_cast<const char*>(data_), left_);
        data_ += left_;
        left_ = 0;
        return text;
    }
    size_t left() const { return left_; }

private:
    const uint8_t* data_;
    size_t left_;
};
