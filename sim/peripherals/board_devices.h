// The panel's board devices on an emulated panel: the touch screen and the
// I2C controller with its slave.
#pragma once

#include <string>

#include "i2c_controller.h"
#include "panel.h"
#include "touch_panel.h"
#include "touch_screen.h"

namespace sim {

class BoardDevices {
public:
    explicit BoardDevices(Panel& panel) : touch(panel.machine()), i2c(panel.machine()), panel_(panel) {}

    // Call after boot. With a script: starts the conversions, gives the
    // image the script's calibration and the sampler's callback, and plays
    // the script from now on. Without one nobody touches the screen, and
    // the conversions stay off to spare the run their interrupts.
    void start(const TouchScript* script)
    {
        if (script == nullptr) return;
        touch.startConversions();
        connectTouchScreen(panel_, touch, script->calibration);
        playTouchScript(panel_.machine(), touch, *script);
    }

    // One line on what the devices did.
    std::string summary() const
    {
        return "touch screen: " + std::to_string(touch.conversions()) + " conversions, " +
               std::to_string(touch.presses()) + " presses and drags, " + std::to_string(touch.releases()) +
               " releases; I2C: " + std::to_string(i2c.actions()) + " bus actions";
    }

    TouchScreen touch;
    I2CController i2c;

private:
    Panel& panel_;
};

}  // namespace sim
