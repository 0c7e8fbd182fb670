// The C++ source text of an encoded image: one constant byte array with C
// linkage, preceded by a comment that says what it holds.
#pragma once

#include <string>

#include "image_encoder.h"

namespace imgconv {

// A keyword of C or C++.
bool isKeyword(const std::string& name);

// A C identifier that is no keyword of C or C++.
bool isIdentifier(const std::string& name);

// "g_puc" + the file name's stem in camel case + "Image": icons/arrow-up.png
// gives g_pucArrowUpImage.
std::string symbolFor(const std::string& path);

std::string cppSource(const Bitmap& bitmap, const EncodedImage& image, const std::string& symbol,
                      const std::string& inputName);

}  // namespace imgconv
