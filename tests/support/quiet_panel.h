// Options of a panel on PANEL_APP_ELF whose messages go to `log`: frame 1's
// serial port has no device in these tests, and says so.
#pragma once

#include <ostream>

#include "panel.h"

namespace test {

inline sim::PanelOptions quietPanel(std::ostream& log)
{
    sim::PanelOptions options;
    options.image = PANEL_APP_ELF;
    options.log = sim::logTo(log);
    return options;
}

}  // namespace test
