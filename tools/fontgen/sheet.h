// A PNG sheet of a font for a person to judge: every glyph enlarged in its
// cell, and sample lines drawn through the firmware's text drawing.
#pragma once

#include <string>
#include <vector>

#include "glyph_codec.h"

namespace fontgen {

// Writes the sheet of `font` to `path`. Throws std::runtime_error naming the
// file when it cannot be written.
void writeSheet(const std::string& path, const FontImage& font, const std::vector<std::string>& samples);

}  // namespace fontgen
