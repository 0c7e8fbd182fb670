// Rectangles compared and printed by value in expectations.
#pragma once

#include <ostream>

#include "panel/graphics.h"

inline bool operator==(const Rectangle& a, const Rectangle& b)
{
    return a.XMin == b.XMin && a.YMin == b.YMin && a.XMax == b.XMax && a.YMax == b.YMax;
}

inline std::ostream& operator<<(std::ostream& os, const Rectangle& r)
{
    return os << "(" << r.XMin << ", " << r.YMin << ", " << r.XMax << ", " << r.YMax << ")";
}
