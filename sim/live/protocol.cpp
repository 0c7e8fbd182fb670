/*
 * Translates between the pages' messages and the program's types. In one direction parseCommand()
 * checks a text message in full and gives a Command or a reason for refusal. In the other,
 * encodeUpdate() packs changed areas of a 16-bit picture into run-length coded blocks, and
 * applyUpdate() is its exact counterpart, so a change to the format must be made in both.
 * jsonString() quotes text for the JSON messages.
 */
#include "live/protocol.h"

#include <charconv>
#include <cstdio>

namespace live {

namespace {

constexpr uint8_t kUpdate = 'D';
// One byte of kind and six 16-bit numbers: x, y, width and height of the area, then width and
// height of the display.
constexpr size_t kHeader = 13;
// Both limits follow from the control byte: 0x00 to 0x7F announce 1 to 128 literal pixels, and a
// repeat of n is written as 0x7F + n, so 128 gives 0xFF, the largest byte.
constexpr size_t kMaxLiterals = 128;
constexpr size_t kMaxRun = 128;
constexpr int kMaxSide = 2048;  // larger than any panel's display

// Splits at every single space, so two spaces in a row give an empty word and the command is
// refused for its count or its argument. Even an empty text gives one word, which is why
// parseCommand() may read w[0]. The words point into the text and must not outlive it.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == ' ') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// A decimal coordinate 0 <= value < limit, digits only.
bool coordinate(std::string_view word, int limit, int32_t& value)
{
    // Five digits at most keep the number, up to 99999, well within 32 bits.
    if (word.empty() || word.size() > 5) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size() && value < limit;
}

// 'text', quotes included (built up in place: GCC 12 misjudges the
// concatenation of a literal and a temporary string).
std::string quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out.append(text);
    out += '\'';
    return out;
}

// Low byte first, as get16() reads it; bits above the sixteenth are lost. get16() checks no
// bounds, so its callers make sure that both bytes are there.
void put16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

uint16_t get16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

bool imageFileName(std::string_view name)
{
    // A plain name in the image's folder: no separator, no leading dot (so
    // neither "." nor ".." nor a hidden file), an ELF file by its name.
    if (name.size() < 5 || name.size() > 128 || name[0] == '.' || !name.ends_with(".elf")) return false;
    // A space is refused as well, so a name is always a single word of the restart command.
    for (char c : name)
        if (!(c == '_' || c == '-' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Length and characters are checked before the text is split, so the later steps see only short
// printable text. The reason is written only on refusal and only if `why` is not null.
std::optional<Command> parseCommand(std::string_view message, int width, int height, std::string* why)
{
    const auto fail = [why](std::string text) -> std::optional<Command> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    if (message.size() > kMaxCommand) return fail("message of " + std::to_string(message.size()) + " bytes, more than " +
                                                  std::to_string(kMaxCommand));
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : message)
        if (c < 0x20 || c > 0x7E) return fail("message with a byte that is not printable text");
    const std::vector<std::string_view> w = words(message);
    const std::string_view verb = w[0];
    struct Plain {
        std::string_view name;
        Command::Kind kind;
    };
    static constexpr Plain kPlain[] = {
        {"release", Command::Kind::Release}, {"pause", Command::Kind::Pause},       {"resume", Command::Kind::Resume},
        {"step", Command::Kind::Step},       {"realtime", Command::Kind::Realtime}, {"fast", Command::Kind::Fast},
        {"stepi", Command::Kind::StepInstruction}, {"ack", Command::Kind::Ack},
    };
    for (const Plain& p : kPlain)
        if (verb == p.name) {
            if (w.size() != 1) return fail(quoted(verb) + " takes no arguments");
            return Command{p.kind, 0, 0};
        }
    if (verb == "press") {
        Command c{Command::Kind::Press, 0, 0};
        if (w.size() != 3 || !coordinate(w[1], width, c.x) || !coordinate(w[2], height, c.y))
            return fail("'press' wants a display pixel: press X Y with 0 <= X < " + std::to_string(width) +
                        " and 0 <= Y < " + std::to_string(height));
        return c;
    }
    if (verb == "restart") {
        if (w.size() == 1) return Command{Command::Kind::Restart, 0, 0};
        if (w.size() != 2 || !imageFileName(w[1])) return fail("'restart' wants nothing or the file name of an image");
        return Command{Command::Kind::Restart, 0, 0, std::string(w[1])};
    }
    if (verb == "watch" || verb == "unwatch") {
        const auto identifier = [](std::string_view n) {
            if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
            for (char c : n)
                if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                    return false;
            return true;
        };
        if (w.size() != 2 || !identifier(w[1])) return fail(quoted(verb) + " wants the name of a variable");
        return Command{verb == "watch" ? Command::Kind::Watch : Command::Kind::Unwatch, 0, 0, std::string(w[1])};
    }
    std::string shown(message.substr(0, 16));
    if (message.size() > 16) shown += "...";
    return fail("unknown message " + quoted(shown));
}

namespace {

// The area is laid out row after row as one sequence, so a run may cross the end of a row. The
// pixels A A A B C become 0x82 A, then 0x01 B C.
void encodeArea(std::vector<uint8_t>& out, std::span<const uint16_t> pixels, int width, int height, const Area& area)
{
    out.push_back(kUpdate);
    for (int v : {area.x0, area.y0, area.x1 - area.x0 + 1, area.y1 - area.y0 + 1, width, height})
        put16(out, static_cast<uint32_t>(v));
    std::vector<uint16_t> run;
    run.reserve(static_cast<size_t>(area.x1 - area.x0 + 1) * static_cast<size_t>(area.y1 - area.y0 + 1));
    for (int y = area.y0; y <= area.y1; ++y)
        for (int x = area.x0; x <= area.x1; ++x)
            run.push_back(pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]);
    size_t i = 0;
    while (i < run.size()) {
        size_t same = 1;
        while (i + same < run.size() && same < kMaxRun && run[i + same] == run[i]) ++same;
        if (same >= 2) {
            out.push_back(static_cast<uint8_t>(0x7F + same));
            put16(out, run[i]);
            i += same;
            continue;
        }
        // Literals up to the next pair of equal pixels.
        size_t n = 1;
        // Stopping before a pair pays off: a repeat of two takes 3 bytes, the same two as literals
        // 4. B C C thus becomes 0x00 B, then 0x81 C.
        while (i + n < run.size() && n < kMaxLiterals && !(i + n + 1 < run.size() && run[i + n] == run[i + n + 1]))
            ++n;
        out.push_back(static_cast<uint8_t>(n - 1));
        for (size_t k = 0; k < n; ++k) put16(out, run[i + k]);
        i += n;
    }
}

struct Decoded {
    int x, y, w, h;
    std::vector<uint16_t> pixels;
};

}  // namespace

std::vector<uint8_t> encodeUpdate(std::span<const uint16_t> pixels, int width, int height, const Area& area)
{
    std::vector<uint8_t> out;
    encodeArea(out, pixels, width, height, area);
    return out;
}

// Blocks follow one another, each with its own header. An empty list gives an empty message, which
// applyUpdate() refuses.
std::vector<uint8_t> encodeUpdate(std::span<const uint16_t> pixels, int width, int height,
                                  std::span<const Area> areas)
{
    std::vector<uint8_t> out;
    for (const Area& area : areas) encodeArea(out, pixels, width, height, area);
    return out;
}

bool applyUpdate(std::span<const uint8_t> message, int& width, int& height, std::vector<uint16_t>& pixels,
                 std::vector<Area>* areas)
{
    // Every area is decoded before any is applied: a bad one leaves the pixels alone.
    std::vector<Decoded> decoded;
    int dw = 0, dh = 0;
    size_t at = 0;
    if (message.empty()) return false;
    while (at < message.size()) {
        if (message.size() - at < kHeader || message[at] != kUpdate) return false;
        Decoded d{get16(message, at + 1), get16(message, at + 3), get16(message, at + 5), get16(message, at + 7), {}};
        const int areaWidth = get16(message, at + 9), areaHeight = get16(message, at + 11);
        // The sums are formed in int, so they cannot wrap at 16 bits. With the area inside a
        // display of at most 2048 by 2048, `want` stays at or below 4194304 pixels, whatever the
        // header says.
        if (d.w == 0 || d.h == 0 || d.x + d.w > areaWidth || d.y + d.h > areaHeight || areaWidth > kMaxSide ||
            areaHeight > kMaxSide)
            return false;
        if (!decoded.empty() && (areaWidth != dw || areaHeight != dh)) return false;
        dw = areaWidth;
        dh = areaHeight;
        const size_t want = static_cast<size_t>(d.w) * static_cast<size_t>(d.h);
        d.pixels.reserve(want);
        at += kHeader;
        while (at < message.size() && d.pixels.size() < want) {
            const uint8_t c = message[at++];
            // 0x01 means 2 pixels from 4 bytes, 0x82 means 3 pixels from one 2-byte value. Both
            // the bytes left and the pixels still wanted are checked before anything is read.
            const size_t count = c < 0x80 ? size_t(c) + 1 : size_t(c) - 0x7F;
            const size_t bytes = c < 0x80 ? 2 * count : 2;
            if (at + bytes > message.size() || d.pixels.size() + count > want) return false;
            for (size_t k = 0; k < count; ++k) d.pixels.push_back(get16(message, c < 0x80 ? at + 2 * k : at));
            at += bytes;
        }
        if (d.pixels.size() != want) return false;
        decoded.push_back(std::move(d));
    }
    // A picture of another size is begun anew with zeros, so what the areas do not cover is 0 and
    // not left from before.
    if (dw != width || dh != height || pixels.size() != static_cast<size_t>(dw) * static_cast<size_t>(dh)) {
        width = dw;
        height = dh;
        pixels.assign(static_cast<size_t>(dw) * static_cast<size_t>(dh), 0);
    }
    if (areas) areas->clear();
    for (const Decoded& d : decoded) {
        for (int row = 0; row < d.h; ++row)
            for (int col = 0; col < d.w; ++col)
                pixels[static_cast<size_t>(d.y + row) * static_cast<size_t>(dw) + static_cast<size_t>(d.x + col)] =
                    d.pixels[static_cast<size_t>(row) * static_cast<size_t>(d.w) + static_cast<size_t>(col)];
        // The corners are inclusive, as in the encoder's input: x = 10 and w = 5 give 10 to 14.
        if (areas) areas->push_back({d.x, d.y, d.x + d.w - 1, d.y + d.h - 1});
    }
    return true;
}

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        // Without the cast a negative char would be widened with its sign and print as eight hex
        // digits instead of four.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace live
