// The live view's page, built into the program from sim/live/page/.
#pragma once

#include <cstddef>
#include <span>

namespace live {

struct Asset {
    const char* path;  // "/index.html"
    const char* type;  // the Content-Type
    const unsigned char* data;
    size_t size;
};

std::span<const Asset> assets();

}  // namespace live
