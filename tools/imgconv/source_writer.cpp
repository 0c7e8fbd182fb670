#include "source_writer.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace imgconv {

namespace {

bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool isIdentifier(const std::string& name)
{
    if (name.empty() || !(isAlpha(name[0]) || name[0] == '_')) return false;
    for (const char c : name)
        if (!(isAlnum(c) || c == '_')) return false;
    return true;
}

std::string symbolFor(const std::string& path)
{
    const std::string stem = std::filesystem::path(path).stem().string();
    std::string camel;
    bool upper = true;
    for (const char c : stem) {
        if (!isAlnum(c)) {
            upper = true;
            continue;
        }
        camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return "g_puc" + camel + "Image";
}

std::string cppSource(const Bitmap& bitmap, const EncodedImage& image, const std::string& symbol,
                      const std::string& inputName)
{
    std::ostringstream os;
    os << "// Image " << symbol << ", converted by imgconv from " << std::filesystem::path(inputName).filename().string()
       << ":\n// " << describe(bitmap, image) << ".\n\n"
       << "#include <stdint.h>\n\n"
       << "extern \"C\" const uint8_t " << symbol << "[" << image.bytes.size() << "] = {";
    for (size_t i = 0; i < image.bytes.size(); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X,", image.bytes[i]);
        os << (i % 12 == 0 ? "\n    " : " ") << hex;
    }
    os << "\n};\n";
    return os.str();
}

}  // namespace imgconv
