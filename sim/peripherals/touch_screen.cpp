/*
 * Simulates a resistive touch screen as the firmware sees it, through port pins and a converter. A
 * press is given as a screen point; rawFor inverts the calibration to find a converter reading
 * that the firmware will turn back into that very point. Conversions then run periodically, each
 * scheduling the next, and yield the reading only while the pins are set up to measure the chosen
 * axis. Events carry a kind and an argument, from which eventFor can rebuild their callbacks.
 */
#include "touch_screen.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "panel/registers/touch.h"

namespace sim {

using namespace touch;

namespace {

// The firmware's calibration of one axis: wrapping sum, truncating quotient.
int32_t calibrateAxis(const int32_t* abc, int32_t divisor, int32_t rawX, int32_t rawY)
{
    // Unsigned arithmetic wraps, where signed overflow would be undefined.
    const uint32_t sum = uint32_t(abc[0]) * uint32_t(rawX) + uint32_t(abc[1]) * uint32_t(rawY) + uint32_t(abc[2]);
    // Dividing INT32_MIN by -1 overflows in C++. Negating without sign wraps instead, so
    // 0x80000000 stays 0x80000000.
    if (divisor == -1) return int32_t(0u - sum);
    // The divisor must not be zero; rawFor turns such a set away before it calls this.
    return int32_t(sum) / divisor;
}

bool has(uint32_t reg, Pins p) { return (reg & bits(p)) == bits(p); }

std::string point(int32_t x, int32_t y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

}  // namespace

TouchScreen::TouchScreen(Machine& machine) : machine_(machine), port_(*this, kPortBase), adc_(*this, kAdcBase)
{
    machine.addPeripheral(kPortBase, 0x1000, port_);
    machine.addPeripheral(kAdcBase, 0x1000, adc_);
    stateOwner_ = machine.addStatePart("touch screen", *this);
}

TouchScreen::~TouchScreen()
{
    stopConversions();
    machine_.removeStatePart(stateOwner_);
}

void TouchScreen::startConversions(uint64_t periodNs)
{
    // Without this a second start would leave two chains of conversions running.
    stopConversions();
    periodNs_ = periodNs;
    event_ = machine_.schedule(periodNs_, [this] { convert(); }, {stateOwner_, kConvert, 0});
}

void TouchScreen::pressAt(uint64_t timeNs, int32_t x, int32_t y)
{
    // Each half passes through uint32_t, so that a negative y does not spread its sign into x. The
    // point (10, 20) becomes 0x0000000A00000014.
    const uint64_t point = uint64_t(uint32_t(x)) << 32 | uint32_t(y);
    machine_.scheduleAt(timeNs, [this, x, y] { press(x, y); }, {stateOwner_, kPress, point});
}

void TouchScreen::releaseAt(uint64_t timeNs)
{
    machine_.scheduleAt(timeNs, [this] { release(); }, {stateOwner_, kRelease, 0});
}

void TouchScreen::stopConversions()
{
    if (event_ != 0) machine_.cancel(event_);
    event_ = 0;
}

TouchScreen::Raw TouchScreen::rawFor(const Calibration& c, int32_t x, int32_t y)
{
    // The two axes are linear equations in the raw x and y, solved here by determinants. A zero
    // determinant means that they do not fix one reading.
    const double det = double(c[0]) * c[4] - double(c[1]) * c[3];
    if (c[6] == 0 || det == 0) throw std::invalid_argument("touch screen: the calibration set has no inverse");
    // Undoes the division and the offset, leaving the part of the sum that depends on the reading.
    const double u = double(x) * c[6] - c[2];
    const double v = double(y) * c[6] - c[5];
    const double guessX = std::round((u * c[4] - v * c[1]) / det);
    const double guessY = std::round((v * c[0] - u * c[3]) / det);
    // The bound also keeps the conversions to int32_t below within range.
    if (!(std::abs(guessX) < 1e6 && std::abs(guessY) < 1e6))
        throw std::invalid_argument("touch screen: " + point(x, y) + " lies outside the converter's range");
    // Truncation maps several readings onto one point; take the nearest one
    // in range that maps exactly.
    for (int32_t r = 0; r <= 4; ++r)
        for (int32_t dx = -r; dx <= r; ++dx)
            for (int32_t dy = -r; dy <= r; ++dy) {
                // Visits only the edge of the square at distance r, since its inside was tried in
                // earlier rounds. At most 9 x 9 = 81 readings are tried.
                if (std::abs(dx) != r && std::abs(dy) != r) continue;
                const int32_t rx = int32_t(guessX) + dx;
                const int32_t ry = int32_t(guessY) + dy;
                if (rx < 0 || ry < 0 || uint32_t(rx) > kFullScale || uint32_t(ry) > kFullScale) continue;
                // Runs the forward calculation to be exact. With factors 1, 0, 0 and divisor 4,
                // the readings 8 to 11 all give 2.
                if (calibrateAxis(&c[0], c[6], rx, ry) == x && calibrateAxis(&c[3], c[6], rx, ry) == y)
                    return {rx, ry};
            }
    throw std::invalid_argument("touch screen: no reading in the converter's range maps onto " + point(x, y));
}

void TouchScreen::press(int32_t x, int32_t y)
{
    // Comes first, so that a point without a reading throws before the touch state changes. A
    // press while already touched moves the point and is counted too.
    raw_ = rawFor(calibration_, x, y);
    touched_ = true;
    ++presses_;
}

uint32_t TouchScreen::read(uint32_t address) const
{
    // The address selects the pins: offset 0x200 shifted right by two is the mask 0x80, so only
    // pin 7 shows and the others read 0.
    if (address >= kPortBase && address < kPortDataEnd) return data_ & ((address - kPortBase) >> 2);
    switch (address) {
    case uint32_t(PortReg::Direction):
        return direction_;
    case uint32_t(PortReg::AnalogSelect):
        return analogSelect_;
    case uint32_t(AdcReg::InterruptClear):
        return interruptStatus_;
    case uint32_t(AdcReg::Seq3InputSelect):
        return inputSelect_;
    case uint32_t(AdcReg::Seq3Result):
        return result_;
    default:
        return 0;
    }
}

void TouchScreen::write(uint32_t address, uint32_t value)
{
    if (address >= kPortBase && address < kPortDataEnd) {
        const uint32_t mask = (address - kPortBase) >> 2;
        // Pins outside the mask keep their level, so code can change one pin without reading the
        // port first.
        data_ = (data_ & ~mask) | (value & mask);
        return;
    }
    switch (address) {
    case uint32_t(PortReg::Direction):
        direction_ = value & 0xFF;
        break;
    case uint32_t(PortReg::AnalogSelect):
        analogSelect_ = value & 0xFF;
        break;
    case uint32_t(AdcReg::InterruptClear):
        interruptStatus_ &= ~value;
        // Writing a 1 clears that bit and writing a 0 leaves it.
        break;
    case uint32_t(AdcReg::Seq3InputSelect):
        inputSelect_ = value & 0xF;
        break;
    default:
        break;
    }
}

// The X plate lies between pins 6 and 2 and is sensed on pin 7 (input 0);
// the Y plate between pins 7 and 3, sensed on pin 6 (input 1).
uint32_t TouchScreen::sample() const
{
    // Any input other than X is measured as Y.
    const bool forX = inputSelect_ == uint32_t(AdcInput::X);
    const Pins sense = forX ? Pins::P7 : Pins::P6;
    const Pins high = forX ? Pins::P6 : Pins::P7;
    const Pins low = forX ? Pins::P2 : Pins::P3;
    // A sensed pin that is set as an output reads as its own level, touched or not.
    if (has(direction_, sense)) return has(data_, sense) ? kFullScale : 0;  // the line is driven
    if (!has(analogSelect_, sense)) return 0;
    // A position can be read only with one end of the plate driven high and the other low; in any
    // other state the result is 0.
    const bool plateDriven = has(direction_, high) && has(data_, high) && has(direction_, low) && !has(data_, low);
    if (!plateDriven || !sampled_.touched) return 0;
    return uint32_t(forX ? sampled_.raw.x : sampled_.raw.y);
}

void TouchScreen::convert()
{
    event_ = machine_.schedule(periodNs_, [this] { convert(); }, {stateOwner_, kConvert, 0});
    // The touch is captured with X and kept for the Y conversion that follows. A press or release
    // between the two thus cannot pair the X of one point with the Y of another.
    if (inputSelect_ == uint32_t(AdcInput::X)) sampled_ = {touched_, raw_};
    result_ = sample();
    interruptStatus_ |= kSeq3Interrupt;
    ++conversions_;
    machine_.raiseInterrupt(kAdcSeq3Irq);
}

std::function<void()> TouchScreen::eventFor(uint32_t kind, uint64_t arg)
{
    switch (kind) {
    case kConvert:
        // Conversions and releases are scheduled with argument 0, so any other value gets an empty
        // function.
        if (arg == 0) return [this] { convert(); };
        break;
    case kPress: {
        // Takes apart what pressAt packed: x from the upper half, y from the lower, each with its
        // sign restored.
        const auto x = int32_t(uint32_t(arg >> 32));
        const auto y = int32_t(uint32_t(arg));
        return [this, x, y] { press(x, y); };
    }
    case kRelease:
        if (arg == 0) return [this] { release(); };
        break;
    default:
        break;
    }
    return {};
}

void TouchScreen::saveState(StateWriter& out) const
{
    out.u64(periodNs_);
    out.u64(event_);
    out.u64(conversions_);
    for (int32_t word : calibration_) out.i32(word);
    out.boolean(touched_);
    out.i32(raw_.x);
    out.i32(raw_.y);
    out.u64(presses_);
    out.u64(releases_);
    out.boolean(sampled_.touched);
    out.i32(sampled_.raw.x);
    out.i32(sampled_.raw.y);
    // loadState assigns these by position, so the order here and there must agree.
    for (uint32_t reg : {direction_, analogSelect_, data_, inputSelect_, result_, interruptStatus_}) out.u32(reg);
}

std::function<void()> TouchScreen::loadState(StateReader& in)
{
    TouchScreen::Raw raw{};
    Touch sampled{};
    const uint64_t period = in.u64();
    const uint64_t event = in.u64();
    const uint64_t conversions = in.u64();
    Calibration calibration;
    for (int32_t& word : calibration) word = in.i32();
    const bool touched = in.boolean();
    raw.x = in.i32();
    raw.y = in.i32();
    const uint64_t presses = in.u64();
    const uint64_t releases = in.u64();
    sampled.touched = in.boolean();
    sampled.raw.x = in.i32();
    sampled.raw.y = in.i32();
    uint32_t regs[6];
    for (uint32_t& reg : regs) reg = in.u32();
    // With a period of zero, convert would schedule itself again for the same moment and virtual
    // time would not move on.
    if (event != 0 && period == 0) in.fail("conversions due with no period");
    // Works on copies of the values read, so the screen keeps its old state until this function
    // runs.
    return [=, this] {
        periodNs_ = period;
        event_ = event;
        conversions_ = conversions;
        calibration_ = calibration;
        touched_ = touched;
        raw_ = raw;
        presses_ = presses;
        releases_ = releases;
        sampled_ = sampled;
        direction_ = regs[0];
        analogSelect_ = regs[1];
        data_ = regs[2];
        inputSelect_ = regs[3];
        result_ = regs[4];
        interruptStatus_ = regs[5];
    };
}

}  // namespace sim
