/*
 * Produces the C++ text of an encoded image and the name of its constant. symbolFor derives a name
 * from the input path, isIdentifier and isKeyword judge whether a name can be used, and cppSource
 * writes it into the text unchecked, so callers must test the name first.
 */
#include "source_writer.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

namespace imgconv {

namespace {

// The cast matters because a negative char passed to std::isalpha is undefined behaviour.
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool isKeyword(const std::string& name)
{
    // The constant is compiled as C++ and declared for C: neither language's
    // keywords may name it.
    static const std::set<std::string> keywords = {
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
        "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
        "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
        "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
        "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
        "requires", "restrict", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast",
        "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid",
        "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
        "_Alignas", "_Alignof", "_Atomic", "_Bool", "_Complex", "_Generic", "_Imaginary", "_Noreturn",
        "_Static_assert", "_Thread_local"};
    return keywords.count(name) != 0;
}

// The first character may not be a digit; an empty name and a keyword are refused as well.
bool isIdentifier(const std::string& name)
{
    if (name.empty() || !(isAlpha(name[0]) || name[0] == '_')) return false;
    for (const char c : name)
        if (!(isAlnum(c) || c == '_')) return false;
    return !isKeyword(name);
}

// Characters other than letters and digits are dropped and the next one kept is capitalised, while
// the rest keep their case: "fuel_gauge.v2.png" has the stem "fuel_gauge.v2" and gives
// g_pucFuelGaugeV2Image. The prefix lets a stem start with a digit, and a stem with nothing to
// keep gives g_pucImage.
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
    // Only the file name goes into the text, so the output does not depend on the folder. A const
    // at namespace scope is internal to its file in C++; extern "C" makes it visible to other
    // files and to C.
    os << "// Image " << symbol << ", converted by imgconv from " << std::filesystem::path(inputName).filename().string()
       << ":\n// " << describe(bitmap, image) << ".\n\n"
       << "#include <stdint.h>\n\n"
       << "extern \"C\" const uint8_t " << symbol << "[" << image.bytes.size() << "] = {";
    for (size_t i = 0; i < image.bytes.size(); ++i) {
        // Each entry takes five characters and a terminator, which fits the 8 bytes.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X,", image.bytes[i]);
        // Starts a new line before bytes 0, 12, 24 and so on.
        os << (i % 12 == 0 ? "\n    " : " ") << hex;
    }
    os << "\n};\n";
    return os.str();
}

}  // namespace imgconv
