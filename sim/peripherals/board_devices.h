// The panel's board devices on an emulated panel: the touch screen and the
// I2C controller with its slave.
#pragma once

#include <optional>
#include <string>

#include "i2c_controller.h"
#include "panel.h"
#include "touch_panel.h"
#include "touch_screen.h"

namespace sim {

class BoardDevices {
public:
    explicit BoardDevices(Panel& panel) : touch(panel.machine()), i2c(panel.machine()), panel_(panel) {}

    // Call after boot. With a script: connects the touch screen with the
    // script's calibration where the image sets none, and plays the script
    // from now on (throws Error naming `source` when a press cannot be
    // made under the image's own calibration). Without one nobody touches
    // the screen, and the conversions stay off to spare the run their
    // interrupts.
    void start(const TouchScript* script, const std::string& source = "touch script")
    {
        if (script == nullptr) return;
        if (connectTouch(script->calibration)) checkTouchScript(*script, touch.calibration(), source);
        playTouchScript(panel_.machine(), touch, *script);
    }

    // Starts the conversions and connects the touch screen (see
    // connectTouchScreen) unless that is done; true when the image
    // calibrates it itself.
    bool connectTouch(const TouchScreen::Calibration& fallback = TouchScreen::kDefaultCalibration)
    {
        if (!imageCalibrates_) {
            touch.startConversions();
            imageCalibrates_ = connectTouchScreen(panel_, touch, fallback);
        }
        return *imageCalibrates_;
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
    std::optional<bool> imageCalibrates_;  // set once the touch screen is connected
};

}  // namespace sim
