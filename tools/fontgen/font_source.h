// Writing a packed font as the firmware's font module.
#pragma once

#include <string>
#include <vector>

#include "glyph_codec.h"

namespace fontgen {

struct SourceInfo {
    std::string fontName;      // family and style of the outline font
    std::string fontFile;      // its file name
    std::vector<std::string> licence;  // copyright and licence paragraphs
    std::string command;       // the command line that regenerates the module
};

// The C++ source of the module that defines `g_sFontCm14` and `g_pucCm14Data`
// from `font`, each glyph commented with its picture.
std::string fontSource(const FontImage& font, const std::vector<Cell>& cells, const SourceInfo& info);

}  // namespace fontgen
