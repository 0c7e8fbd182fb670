// Simulated resistive touch screen on the converter and the four port pins
// that the touch-screen sampler drives. Conversions run at a fixed period;
// each samples the sensing line that the port and the converter's input
// select leave connected (the touched point's position on the driven plate
// when the wiring is right, the line's own level when it is driven, 0 when
// nothing touches the plate) and raises external interrupt 17. The touch
// is taken afresh at each conversion for X and held through the next one
// for Y, so a pair never mixes two touches.
#pragma once

#include <array>
#include <cstdint>

#include "machine.h"

namespace sim {

class TouchScreen : private StatePart {
public:
    using Calibration = std::array<int32_t, 7>;
    struct Raw {
        int32_t x;
        int32_t y;
    };

    static constexpr uint32_t kFullScale = 1023;  // 10-bit converter
    static constexpr uint64_t kDefaultPeriodNs = 1'000'000;  // 250 pairs a second
    // The shortest touch that the image's sampler takes for a press and a
    // release: seven pressed pairs of conversions confirm a press and three
    // released ones its release (1 ms a conversion).
    static constexpr uint64_t kMinPressNs = 60 * kNsPerMs;
    // x = (X - 200) / 2 and y = (1000 - Y) / 3: the whole screen within the
    // converter's range and above the press threshold.
    static constexpr Calibration kDefaultCalibration{3, 0, -600, 0, -2, 2000, 6};

    // The raw readings a touch at (x, y) gives under `set`: the nearest pair
    // in the converter's range that the firmware's arithmetic maps exactly
    // onto the point. Throws std::invalid_argument when there is none.
    static Raw rawFor(const Calibration& set, int32_t x, int32_t y);

    // Claims the port block at 0x40024000 and the converter block at
    // 0x40038000; conversions start with startConversions().
    explicit TouchScreen(Machine& machine);
    ~TouchScreen();
    TouchScreen(const TouchScreen&) = delete;
    TouchScreen& operator=(const TouchScreen&) = delete;

    void startConversions(uint64_t periodNs = kDefaultPeriodNs);
    void stopConversions();
    uint64_t conversions() const { return conversions_; }
    uint32_t interruptStatus() const { return interruptStatus_; }
    uint32_t direction() const { return direction_; }
    uint32_t analogSelect() const { return analogSelect_; }

    // The set the firmware calibrates with: screen points become the raw
    // readings that this set maps back onto them.
    void setCalibration(const Calibration& set) { calibration_ = set; }
    const Calibration& calibration() const { return calibration_; }

    // Press, or drag while pressed, at a screen point (throws as rawFor);
    // release lifts the touch.
    void press(int32_t x, int32_t y);
    void release()
    {
        touched_ = false;
        ++releases_;
    }
    bool touched() const { return touched_; }
    uint64_t presses() const { return presses_; }  // drags included
    uint64_t releases() const { return releases_; }
    // press() and release() at a virtual time, as events that a snapshot
    // can hold (a press throws as rawFor when it comes, a fatal stop).
    void pressAt(uint64_t timeNs, int32_t x, int32_t y);
    void releaseAt(uint64_t timeNs);

private:
    struct Block : Peripheral {
        Block(TouchScreen& screen, uint32_t at) : owner(screen), base(at) {}
        uint32_t read(uint32_t offset, unsigned) override { return owner.read(base + offset); }
        void write(uint32_t offset, unsigned, uint32_t value) override { owner.write(base + offset, value); }
        TouchScreen& owner;
        uint32_t base;
    };

    enum EventKind : uint32_t { kConvert = 1, kPress = 2, kRelease = 3 };

    uint32_t read(uint32_t address) const;
    void write(uint32_t address, uint32_t value);
    uint32_t sample() const;
    void convert();
    // Snapshots: the pins, the converter, the touch and the counts, "touch screen".
    void saveState(StateWriter& out) const override;
    std::function<void()> loadState(StateReader& in) override;
    std::function<void()> eventFor(uint32_t kind, uint64_t arg) override;

    Machine& machine_;
    uint32_t stateOwner_ = 0;
    Block port_;
    Block adc_;
    uint64_t periodNs_ = 0;
    uint64_t event_ = 0;
    uint64_t conversions_ = 0;

    Calibration calibration_ = kDefaultCalibration;
    bool touched_ = false;
    Raw raw_{0, 0};
    uint64_t presses_ = 0;
    uint64_t releases_ = 0;
    struct Touch {
        bool touched;
        Raw raw;
    } sampled_{false, {0, 0}};  // as taken at the last conversion for X

    uint32_t direction_ = 0;
    uint32_t analogSelect_ = 0;
    uint32_t data_ = 0;
    uint32_t inputSelect_ = 0;
    uint32_t result_ = 0;
    uint32_t interruptStatus_ = 0;
};

}  // namespace sim
