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

class BoardDevices : private StatePart {
public:
    explicit BoardDevices(Panel& panel) : touch(panel.machine()), i2c(panel.machine()), panel_(panel)
    {
        stateOwner_ = panel.machine().addStatePart("board devices", *this);
    }
    ~BoardDevices() override { panel_.machine().removeStatePart(stateOwner_); }
    BoardDevices(const BoardDevices&) = delete;
    BoardDevices& operator=(const BoardDevices&) = delete;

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
    // Snapshots: whether the touch screen is connected, so that a restored
    // panel does not connect it (and start its conversions) again.
    void saveState(StateWriter& out) const override
    {
        out.u8(!imageCalibrates_ ? 0 : *imageCalibrates_ ? 2 : 1);
    }
    std::function<void()> loadState(StateReader& in) override
    {
        const uint8_t connected = in.u8();
        if (connected > 2) in.fail("connected holds " + std::to_string(connected));
        return [this, connected] {
            imageCalibrates_ = connected == 0 ? std::nullopt : std::optional<bool>(connected == 2);
        };
    }

    Panel& panel_;
    std::optional<bool> imageCalibrates_;  // set once the touch screen is connected
    uint32_t stateOwner_ = 0;
};

}  // namespace sim
