// Comparison of a screen with a reference PNG kept in the repository.
//
// A test fails when its reference is missing; creating or renewing
// references is an explicit step: run the tests with
// PANEL_UPDATE_REFERENCES=1, which writes each reference from the screen of
// that run. On a mismatch the actual screen and a diff image (differing
// pixels magenta over a faded reference) are written beside the reference as
// NAME.actual.png and NAME.diff.png, and the message names the first
// differing pixel.
#pragma once

#include <string>

#include "png_file.h"

namespace capture {

struct Comparison {
    bool matches = false;
    std::string message;
};

// True when PANEL_UPDATE_REFERENCES asks for references to be written.
bool updateReferencesRequested();

Comparison compareWithReference(const RgbImage& actual, const std::string& referencePath,
                                bool update = updateReferencesRequested());

}  // namespace capture
