// A screen compared with a reference PNG of the repository. A mismatch
// writes the actual screen and the diff into a fresh folder under the system
// temp folder, kept for a look and named in the message, so a failing run
// writes nothing beside the references and two runs never meet.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "reference_image.h"

namespace test {

inline capture::Comparison compareScreen(const capture::RgbImage& actual, const std::string& referencePath)
{
    std::string folder = (std::filesystem::temp_directory_path() / "panel-screen-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        capture::Comparison c;
        c.message = "cannot make a folder " + folder + " for the screen's comparison";
        return c;
    }
    const capture::Comparison c =
        capture::compareWithReference(actual, referencePath, capture::updateReferencesRequested(), folder);
    std::error_code ignored;
    if (c.matches) std::filesystem::remove_all(folder, ignored);
    return c;
}

}  // namespace test
