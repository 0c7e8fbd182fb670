// Comparison of a screen with a reference PNG kept in the repository.
//
// A test fails when its reference is missing; creating or renewing
// references is an explicit step: run the tests with
// PANEL_UPDATE_REFERENCES=1, which writes each reference from the screen of
// that run. On a mismatch the actual screen and a diff image (differing
// pixels magenta over a faded reference) are written as NAME.actual.png and
// NAME.diff.png, beside the reference or into an output folder, and the
// message names the first differing pixel.
#pragma once

#include <cstddef>
#include <string>

#include "png_file.h"

namespace capture {

struct Comparison {
    bool matches = false;
    std::string message;
    size_t differing = 0;    // pixels that differ; all of them when the sizes differ
    std::string actualPath;  // written on a mismatch
    std::string diffPath;    // written when pixels of the same size differ
};

// True when PANEL_UPDATE_REFERENCES asks for references to be written.
bool updateReferencesRequested();

// `outputDir` receives NAME.actual.png and NAME.diff.png; "" puts them
// beside the reference.
Comparison compareWithReference(const RgbImage& actual, const std::string& referencePath,
                                bool update = updateReferencesRequested(), const std::string& outputDir = "");

}  // namespace capture
