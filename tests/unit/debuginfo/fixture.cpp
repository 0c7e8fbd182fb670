// Variables of known types for the debug information reader's tests,
// compiled for the panel's core with full debug information and linked at
// the image's addresses; the tests read their initial values from the file.
#include <stdint.h>

enum class Mode : uint8_t { Off = 0, Slow = 1, Fast = 7 };
enum Level : int16_t { Low = -2, High = 300 };

struct Point {
    int16_t x;
    int16_t y;
};

struct Sample {
    uint32_t id;
    Point where;
    Mode mode;
    char label[6];
    const Point* at;
    int8_t bias;
    uint8_t raw[3];
    bool on;
};

struct Node {
    Node* next;
    uint16_t value;
};

typedef uint16_t Reading;

struct WithBits {
    uint32_t low : 4;
    uint32_t high : 28;
};

extern "C" {
uint16_t big = 40000;
int16_t negative = -5;
int32_t words[3] = {1, -2, 3};
Reading readings[2] = {65535, 7};
Level level = High;
Point points[2][2] = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
Sample sample = {0xC0FFEEu, {-1, 2}, Mode::Fast, "ab", &points[1][0], -128, {1, 2, 255}, true};
Node tail = {nullptr, 2};
Node head = {&tail, 1};
char greeting[8] = "hi";
float ratio = 0.5f;
WithBits bits = {3, 5};
void (*handler)(void) = nullptr;
uint64_t wide = 0x123456789ull;
void fixture_entry(void) {}
}

namespace {
uint8_t hidden = 9;
}
uint8_t* hidden_at = &hidden;
