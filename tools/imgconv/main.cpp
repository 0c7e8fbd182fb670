// imgconv: converts a PNG image into a C++ constant in the panel's image byte
// format, for drawing with GrImageDraw or showing in a canvas.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include "image_encoder.h"
#include "png_reader.h"
#include "program.h"
#include "source_writer.h"

namespace {

using namespace imgconv;

// The command line is parsed into Arguments, and run then checks the values, reads the PNG,
// encodes it and writes the source text. Failures travel as exceptions up to main, which turns
// them into a message and an exit code: WriteError for output that could not be written, Error for
// bad input or options. The source goes to standard output or a file and the summary to standard
// error, so piped output holds nothing but code.
constexpr const char* kDescription =
    "imgconv: converts a PNG image into a C++ constant in the panel's image byte format.\n"
    "\n"
    "The image is stored as 16-bit direct colour (RGB565, the emulated panel's native\n"
    "colour) or with a palette of depth 1, 2, 4 or 8 bits per pixel, plain or\n"
    "compressed with the 32-byte sliding window that GrImageDraw decodes. A depth-1\n"
    "image carries no colours: it is drawn in the drawing context's foreground (the\n"
    "image's darker colour) and background (the lighter one); a canvas uses its text\n"
    "and fill colours. A one-line summary goes to standard error.";

// The converted image could not be written: the work failed, the input was fine.
struct WriteError : Error {
    using Error::Error;
};

// The initial values double as the defaults shown in the help, and depth and matte stay text so
// that run can quote the user's own spelling in an error.
struct Arguments {
    std::string input;
    std::string output = "-";
    std::string name;
    std::string depth = "auto";
    std::string matte = "FFFFFF";
    bool compress = false;
    bool invert = false;
};

// Returns 0 for auto, which EncodeOptions takes as the least depth that fits. The text must match
// exactly, so "04" is refused.
int parseDepth(const std::string& text)
{
    if (text == "auto") return 0;
    for (const int depth : {1, 2, 4, 8, 16})
        if (text == std::to_string(depth)) return depth;
    throw Error("--depth '" + text + "' is not one of auto, 1, 2, 4, 8, 16");
}

// Accepts 1A2B3C, #1A2B3C and 0x1A2B3C in either case; a short form such as FFF is refused.
uint32_t parseColour(const std::string& text)
{
    std::string hex = text;
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
    if (hex.size() == 7 && hex[0] == '#') hex = hex.substr(1);
    // Checking length and digits first means std::stoul cannot throw, nor accept the signs and
    // leading spaces it would otherwise allow.
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Error("--matte '" + text + "' is not a colour RRGGBB in hexadecimal");
    return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

// Options, name and output folder are checked before the PNG is opened, so a typing mistake is
// reported without any conversion. The output file is opened only once the whole source text
// exists, so a failed conversion leaves an existing file untouched.
void run(const Arguments& args)
{
    EncodeOptions options;
    options.depth = parseDepth(args.depth);
    options.compress = args.compress;
    options.invertOneBit = args.invert;
    const uint32_t matte = parseColour(args.matte);
    const std::string symbol = args.name.empty() ? symbolFor(args.input) : args.name;
    // isIdentifier also returns false for keywords, so isKeyword is asked again just to choose the
    // message.
    if (!isIdentifier(symbol))
        throw Error("--name '" + symbol + (isKeyword(symbol) ? "' is a C or C++ keyword" : "' is not a C identifier"));
    if (args.output != "-") {
        const std::filesystem::path folder = std::filesystem::path(args.output).parent_path();
        // A bare file name has an empty parent path and means the current folder, which needs no
        // test.
        if (!folder.empty() && !std::filesystem::is_directory(folder))
            throw Error("--output '" + args.output + "': no folder " + folder.string());
    }

    const Bitmap bitmap = readPng(args.input, matte);
    EncodedImage image;
    try {
        image = encodeImage(bitmap, options);
    } catch (const Error& e) {
        // The encoder knows nothing of files, so its messages get the input name here; readPng
        // stays outside the try block because its messages already carry it.
        throw Error("'" + args.input + "': " + e.what());
    }
    const std::string source = cppSource(bitmap, image, symbol, args.input);

    if (args.output == "-") {
        std::cout << source;
        // Flushing brings a failed write, such as one to a full disk, to light while it can still
        // change the exit code.
        if (!std::cout.flush()) throw WriteError("cannot write the standard output");
    } else {
        std::ofstream out(args.output, std::ios::binary);
        out << source;
        // Closing writes out what is still buffered, so the test after it covers a failed open,
        // write or close.
        out.close();
        if (!out) throw WriteError("cannot write '" + args.output + "'");
    }
    std::cerr << "imgconv: " << args.input << " -> " << args.output << ": " << describe(bitmap, image) << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription, "imgconv"};
    Arguments args;
    // The options keep references to the members of args and fill them during parsing, so args has
    // to outlive the parse.
    app.add_option("input", args.input, "PNG file to convert (any colour type; transparency is blended onto --matte)")
        ->required();
    app.add_option("-o,--output", args.output, "C++ file to write, '-' for the standard output")
        ->capture_default_str();
    app.add_option("-n,--name", args.name,
                   "name of the constant (default: g_puc, the file name in camel case, Image: "
                   "arrow-up.png gives g_pucArrowUpImage)");
    app.add_option("-d,--depth", args.depth,
                   "auto: the least palette depth that holds the colours used (1 for up to 2, 2 for 4, 4 for 16, "
                   "8 for 256), direct colour beyond; 1, 2, 4 or 8: that palette depth (an error if the image "
                   "uses more colours); 16: direct colour RGB565")
        ->capture_default_str();
    app.add_flag("-c,--compress", args.compress, "compress the pixel data (palette depths only)");
    app.add_flag("--invert", args.invert, "depth 1: draw the lighter colour in the foreground, the darker in the background");
    app.add_option("--matte", args.matte, "colour RRGGBB (hexadecimal) that transparent pixels are blended onto")
        ->capture_default_str();

    app.footer("Example: imgconv gauge.png --depth 4 --compress -o graphics/gauge_image.cpp");
    program::prepare(app, "the output cannot be written");
    program::refuseEmptyText(app);
    // A value returned here is the exit code, and the program ends without converting.
    if (const auto exit = program::parse(app, argc, argv)) return *exit;
    try {
        run(args);
    } catch (const WriteError& e) {
        return program::error(app, e.what(), program::kFailed);
    } catch (const Error& e) {
        return program::error(app, e.what(), program::kBadInput);
    } catch (const std::bad_alloc&) {
        return program::error(app, "'" + args.input + "' is too large to convert in memory", program::kBadInput);
    }
    return program::kOk;
}
