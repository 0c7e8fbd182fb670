/*
 * Compares a screen pixel by pixel with a stored PNG, or overwrites that PNG when an update is
 * asked for. The checks go from cheap to detailed: file present, file readable, sizes equal, then
 * pixels, and the first that fails decides the message. Image files are written only for an update
 * or a mismatch, so a matching run leaves nothing behind. A failed write is not turned into a
 * Comparison: the exception from writePng passes to the caller.
 */
#include "reference_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace capture {

namespace {

std::string colour(uint32_t rgb)
{
    char b[16];
    std::snprintf(b, sizeof b, "#%06X", rgb);
    return b;
}

std::string outputPath(const std::string& referencePath, const std::string& outputDir, const char* suffix)
{
    // refs/a.png with suffix .diff.png gives refs/a.diff.png, or out/a.diff.png when outputDir is
    // out. Only the file name is kept then, so references of the same name in different folders
    // share one output.
    std::filesystem::path p(referencePath);
    p.replace_extension();
    if (!outputDir.empty()) p = std::filesystem::path(outputDir) / p.filename();
    return p.string() + suffix;
}

// Both images must have the same size, as one index serves both; compareWithReference returns
// earlier when they differ.
RgbImage diffImage(const RgbImage& reference, const RgbImage& actual)
{
    RgbImage diff{actual.width, actual.height, std::vector<uint8_t>(actual.rgb.size())};
    for (size_t i = 0; i < actual.rgb.size(); i += 3) {
        const bool same = std::memcmp(&actual.rgb[i], &reference.rgb[i], 3) == 0;
        // Fading maps 0..255 to 192..255 (0 gives 192, 255 gives 192 + 63), so no faded pixel has
        // the zero green of the magenta marks.
        for (size_t c = 0; c < 3; ++c)
            diff.rgb[i + c] = same ? static_cast<uint8_t>(192 + reference.rgb[i + c] / 4) : static_cast<uint8_t>(c == 1 ? 0 : 255);
    }
    return diff;
}

Comparison failure(std::string message, size_t differing = 0, std::string actualPath = "", std::string diffPath = "")
{
    return {false, std::move(message), differing, std::move(actualPath), std::move(diffPath)};
}

}  // namespace

bool updateReferencesRequested()
{
    const char* v = std::getenv("PANEL_UPDATE_REFERENCES");
    // Unset, empty and "0" mean no; other values mean yes.
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

Comparison compareWithReference(const RgbImage& actual, const std::string& referencePath, bool update,
                                const std::string& outputDir)
{
    // Comes before the existence check, so an update can create a missing reference; the old image
    // is not looked at.
    if (update) {
        writePng(referencePath, actual);
        return {true, "wrote reference " + referencePath, 0, "", ""};
    }
    if (!std::filesystem::exists(referencePath))
        return failure("reference image " + referencePath +
                       " is missing; run the test with PANEL_UPDATE_REFERENCES=1 to create it from this run");
    std::string error;
    const auto reference = readPng(referencePath, &error);
    if (!reference) return failure("cannot read the reference image " + referencePath + ": " + error);

    const std::string actualPath = outputPath(referencePath, outputDir, ".actual.png");
    const std::string diffPath = outputPath(referencePath, outputDir, ".diff.png");
    // Must precede the pixel loop, which uses the actual image's coordinates on both. No diff
    // image is made here, and all the actual pixels count as differing.
    if (reference->width != actual.width || reference->height != actual.height) {
        writePng(actualPath, actual);
        return failure("screen is " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
                           ", reference " + referencePath + " is " + std::to_string(reference->width) + "x" +
                           std::to_string(reference->height) + "; wrote " + actualPath,
                       actual.rgb.size() / 3, actualPath);
    }
    size_t differing = 0;
    int firstX = -1, firstY = -1;
    for (int y = 0; y < actual.height; ++y) {
        for (int x = 0; x < actual.width; ++x) {
            if (actual.at(x, y) == reference->at(x, y)) continue;
            // The test sees the count before the increment, so only the first mismatch, topmost
            // and then leftmost, is kept.
            if (differing++ == 0) {
                firstX = x;
                firstY = y;
            }
        }
    }
    if (differing == 0) return {true, "", 0, "", ""};
    writePng(actualPath, actual);
    writePng(diffPath, diffImage(*reference, actual));
    return failure("screen differs from " + referencePath + " first at pixel (" + std::to_string(firstX) + ", " +
                       std::to_string(firstY) + "): expected " + colour(reference->at(firstX, firstY)) + ", got " +
                       colour(actual.at(firstX, firstY)) + "; " + std::to_string(differing) +
                       " pixels differ; wrote " + actualPath + " and " + diffPath,
                   differing, actualPath, diffPath);
}

}  // namespace capture
