// Variables read and written by their type from the debug information: a
// fixture of known types (fixture.cpp, compiled for the panel's core) whose
// memory is its file's initial data, and the image itself.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "debug_info.h"
#include "elf_file.h"
#include "temp_folder.h"

namespace {

using debuginfo::DebugInfo;
using debuginfo::Value;

// The fixture's memory: its segments as loaded, .bss zero.
class FixtureMemory {
public:
    // Each segment becomes one region of its full memory size, keyed by its virtual address, so
    // the addresses found in the debug information can be looked up directly.
    explicit FixtureMemory(const std::string& path)
    {
        const elf::File file(path);
        for (const elf::Segment& s : file.segments()) {
            std::vector<uint8_t> bytes(s.memorySize, 0);
            // Only the bytes held in the file are copied. The rest of the region keeps its zeros,
            // so a segment of 0x100 bytes in memory with 0x40 in the file reads as zero from
            // offset 0x40 on.
            std::memcpy(bytes.data(), s.bytes.data(), std::min<size_t>(s.fileSize, s.bytes.size()));
            regions_[s.virtualAddress] = std::move(bytes);
        }
    }
    // Works byte by byte, so a range may cross from one region into an adjoining one. At the first
    // address outside every region it returns false, with the bytes before it already stored in
    // out.
    bool read(uint32_t address, void* out, size_t length) const
    {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < length; ++i) {
            const uint8_t* b = at(static_cast<uint32_t>(address + i));
            if (b == nullptr) return false;
            o[i] = *b;
        }
        return true;
    }
    // The counterpart of read(), with the same lookup. Bytes before the first unmapped address
    // stay written when it returns false.
    bool write(uint32_t address, const void* data, size_t length)
    {
        const auto* d = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < length; ++i) {
            // The cast is allowed because this method is not const, so the bytes in regions_ that
            // at() points to are not const objects.
            auto* b = const_cast<uint8_t*>(at(static_cast<uint32_t>(address + i)));
            if (b == nullptr) return false;
            *b = d[i];
        }
        return true;
    }
    // The returned function holds a pointer to this object and must not outlive it; the same goes
    // for writer().
    debuginfo::ReadMemory reader() const
    {
        return [this](uint32_t a, void* o, size_t n) { return read(a, o, n); };
    }
    debuginfo::WriteMemory writer()
    {
        return [this](uint32_t a, const void* d, size_t n) { return write(a, d, n); };
    }
    // Public so that a test can copy the whole memory and compare it after a series of writes.
    std::map<uint32_t, std::vector<uint8_t>> regions_;

private:
    // Finds the one byte at an address, or null when no region covers it.
    const uint8_t* at(uint32_t address) const
    {
        // upper_bound gives the first region that starts after the address, so the one before it
        // is the only candidate. With regions at 0x1000 and 0x2000, 0x1004 finds 0x2000, steps
        // back to 0x1000 and takes offset 4. If the first region already starts later, there is
        // nothing to step back to.
        auto it = regions_.upper_bound(address);
        if (it == regions_.begin()) return nullptr;
        --it;
        // The region starts at or below the address here, so the unsigned difference cannot wrap.
        // An offset equal to the size is already outside.
        if (address - it->first >= it->second.size()) return nullptr;
        return &it->second[address - it->first];
    }
};

// GoogleTest builds a new object for every test, so writes made in one test are not seen by the
// next. Types and memory come from the same file, which is what makes the variables' addresses
// match the regions.
class DebugInfoTest : public ::testing::Test {
protected:
    DebugInfo info{PANEL_DEBUGINFO_FIXTURE};
    FixtureMemory memory{PANEL_DEBUGINFO_FIXTURE};

    // Goes the whole way from name to text: look up the variable, read its bytes by its type, and
    // format the value. An unknown name throws from require().
    std::string json(const std::string& name)
    {
        const debuginfo::Variable v = info.require(name);
        return toJson(info.read(*v.type, v.address, memory.reader()));
    }
    // Changes only the copy in memory, not the file. A value that cannot be stored throws
    // debuginfo::Error, which the refusal test relies on.
    void write(const std::string& name, const Value& value)
    {
        const debuginfo::Variable v = info.require(name);
        info.write(*v.type, v.address, value, memory.reader(), memory.writer());
    }
};

Value list(std::vector<Value> v) { return Value::array(std::move(v)); }

struct ReadCase {
    const char* variable;
    const char* json;
};

TEST_F(DebugInfoTest, EachVariableReadsAsItsTypeSaysIntegersEnumsArraysRecordsTextAndPointers)
{
    // Some values are derived from the initializers: 0xC0FFEE is 12648430, and 0x123456789 is
    // 4886718345, which needs more than 32 bits. The pointer to points[1][0] lies two Points of 4
    // bytes past the start, hence points+8. Character arrays end at their terminator, so the
    // six-byte label reads as "ab".
    const ReadCase cases[] = {
        {"big", "40000"},                       // unsigned 16 bits above 32767
        {"negative", "-5"},
        {"words", "[1,-2,3]"},
        {"readings", "[65535,7]"},              // through a typedef
        {"level", "\"High\""},
        {"points", "[[{\"x\":1,\"y\":2},{\"x\":3,\"y\":4}],[{\"x\":5,\"y\":6},{\"x\":7,\"y\":8}]]"},
        {"sample", "{\"id\":12648430,\"where\":{\"x\":-1,\"y\":2},\"mode\":\"Fast\",\"label\":\"ab\","
                   "\"at\":\"points+8\",\"bias\":-128,\"raw\":[1,2,255],\"on\":true}"},
        {"head", "{\"next\":\"tail\",\"value\":1}"},
        {"tail", "{\"next\":null,\"value\":2}"},
        {"greeting", "\"hi\""},
        {"ratio", "0.5"},
        {"wide", "4886718345"},
        {"handler", "null"},
        {"hidden", "9"},                        // static in a namespace of its file
        {"hidden_at", "\"(anonymous namespace)::hidden\""},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.variable);
        EXPECT_EQ(json(c.variable), c.json);
    }
}

TEST_F(DebugInfoTest, TypesCarryTheirNamesSizesAndFieldOffsets)
{
    const debuginfo::Type* sample = info.type("Sample");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->kind, debuginfo::Type::Kind::Struct);
    std::vector<std::pair<std::string, uint32_t>> fields;
    // Offsets show the padding too: label takes bytes 9 to 14, and the pointer after it needs
    // 4-byte alignment, so it starts at 16 and not at 15.
    for (const debuginfo::Field& f : sample->fields) fields.emplace_back(f.name, f.offset);
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"id", 0}, {"where", 4}, {"mode", 8}, {"label", 9}, {"at", 16}, {"bias", 20}, {"raw", 21}, {"on", 24}};
    EXPECT_EQ(fields, expected);
    // An array is named after the typedef its elements were declared with, not the type behind it.
    EXPECT_EQ(info.require("readings").type->name, "Reading[2]");
    EXPECT_EQ(info.require("big").type->name, "uint16_t");
    // type() answers an unknown name with null, where require() throws for an unknown variable.
    EXPECT_EQ(info.type("NoSuchType"), nullptr);
}

// The message is compared whole, so it pins the path to the offending part, such as
// sample.where.y, as well as the reason and the permitted range.
struct RefusedCase {
    const char* what;
    const char* variable;
    Value value;
    const char* message;
};

TEST_F(DebugInfoTest, AValueThatDoesNotFitItsTypeIsRefusedWithWhyAndWritesNothing)
{
    // Several cases lie just past a limit: -32769 is one below the 16-bit minimum, and eight
    // characters plus the terminator need nine bytes of an eight-byte array. In the readings case
    // the first element fits and differs from the stored 65535, so storing it before the second is
    // checked would show in the final comparison.
    const RefusedCase cases[] = {
        {"too large", "big", Value::ofInt(70000), "big: 70000 does not fit uint16_t (0 to 65535)"},
        {"negative into unsigned", "big", Value::ofInt(-1), "big: -1 does not fit uint16_t (0 to 65535)"},
        {"too small", "negative", Value::ofInt(-32769), "negative: -32769 does not fit int16_t (-32768 to 32767)"},
        {"text for a number", "big", Value::ofText("12"), "big: \"12\" is no integer, as uint16_t needs"},
        {"too few elements", "words", list({Value::ofInt(1), Value::ofInt(2)}),
         "words: a list of 2 does not fit int32_t[3]: it takes 3 values"},
        {"one element out of range", "readings", list({Value::ofInt(1), Value::ofInt(65536)}),
         "readings[1]: 65536 does not fit Reading (0 to 65535)"},
        {"text too long", "greeting", Value::ofText("12345678"),
         "greeting: \"12345678\" does not fit char[8] with its terminator (7 characters at most)"},
        {"no such enumerator", "level", Value::ofText("Middle"), "level: \"Middle\" is none of Level's values (Low, High)"},
        {"no such enum value", "level", Value::ofInt(3), "level: 3 is none of Level's values (Low, High)"},
        {"no such field", "sample", Value::record({{"nosuch", Value::ofInt(1)}}),
         "sample: Sample has no field nosuch (it has id, where, mode, label, at, bias, raw, on)"},
        {"a nested field", "sample", Value::record({{"where", Value::record({{"y", Value::ofInt(40000)}})}}),
         "sample.where.y: 40000 does not fit int16_t (-32768 to 32767)"},
        {"no such symbol", "head", Value::record({{"next", Value::ofText("nosuch")}}),
         "head.next: \"nosuch\" names no symbol of the image"},
        {"a bit field", "bits", Value::record({{"low", Value::ofInt(1)}}), "bits.low: a bit field cannot be written"},
    };
    // One copy serves all cases, since none of them may change anything. A partial write by any
    // case is found at the end.
    const auto before = memory.regions_;
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            write(c.variable, c.value);
            // Reached only when no exception was thrown. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "written";
        } catch (const debuginfo::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(memory.regions_, before);
}

// The expected text is that of the whole variable after the write, so fields that were not given
// are checked too.
struct WrittenCase {
    const char* variable;
    Value value;
    const char* json;
};

TEST_F(DebugInfoTest, AValueThatFitsIsWrittenAndReadsBackAsGivenLeavingOtherFieldsAlone)
{
    // The cases share one memory and run in order, so each must leave a state the next one
    // expects. Limits are included: 65535, -32768, 2147483647, and seven characters that fill
    // char[8] with the terminator. The record for sample names only where.x and mode, so where.y
    // must still be 2. An enum accepts its number as well as its name: 300 reads back as High.
    const WrittenCase cases[] = {
        {"big", Value::ofInt(65535), "65535"},
        {"negative", Value::ofInt(-32768), "-32768"},
        {"level", Value::ofText("Low"), "\"Low\""},
        {"level", Value::ofInt(300), "\"High\""},
        {"words", list({Value::ofInt(-7), Value::ofInt(0), Value::ofInt(2147483647)}), "[-7,0,2147483647]"},
        {"greeting", Value::ofText("1234567"), "\"1234567\""},
        {"sample", Value::record({{"where", Value::record({{"x", Value::ofInt(5)}})}, {"mode", Value::ofText("Off")}}),
         "{\"id\":12648430,\"where\":{\"x\":5,\"y\":2},\"mode\":\"Off\",\"label\":\"ab\","
         "\"at\":\"points+8\",\"bias\":-128,\"raw\":[1,2,255],\"on\":true}"},
        {"head", Value::record({{"next", Value::ofText("head")}}), "{\"next\":\"head\",\"value\":1}"},
        {"head", Value::record({{"next", Value::none()}}), "{\"next\":null,\"value\":1}"},
        {"handler", Value::ofText("fixture_entry"), "\"fixture_entry\""},
        {"ratio", Value::ofInt(2), "2"},
    };
    for (const WrittenCase& c : cases) {
        SCOPED_TRACE(c.variable);
        write(c.variable, c.value);
        EXPECT_EQ(json(c.variable), c.json);
    }
}

TEST_F(DebugInfoTest, AMissingVariableAnUnshownTypeOrUnreadableMemoryIsAClearError)
{
    // variable() reports an unknown name by an empty result, so a caller can test for it without
    // catching anything.
    EXPECT_FALSE(info.variable("nosuch"));
    EXPECT_THROW(
        {
            try {
                info.require("nosuch");
            } catch (const debuginfo::Error& e) {
                EXPECT_STREQ(e.what(), "the image has no variable nosuch");
                // Rethrown so that EXPECT_THROW sees the exception; swallowed here, it would count
                // as nothing thrown.
                throw;
            }
        },
        debuginfo::Error);
    try {
        // A record is shown whole or not at all: its first bit field, low, ends the read, though
        // bits is itself a known variable.
        json("bits");
        ADD_FAILURE() << "a bit field was shown";
    } catch (const debuginfo::Error& e) {
        EXPECT_STREQ(e.what(), "bits.low: a bit field (uint32_t) cannot be shown");
    }
    const debuginfo::Variable big = info.require("big");
    try {
        // The reader refuses every address, so the error must come from the failed read. The 2 in
        // the message is the size of uint16_t.
        info.read(*big.type, 0x10, [](uint32_t, void*, size_t) { return false; });
        ADD_FAILURE() << "unmapped memory was read";
    } catch (const debuginfo::Error& e) {
        EXPECT_STREQ(e.what(), "0x10 + 2 bytes is not all memory");
    }
}

TEST(DebugInfoFile, AFileThatIsNoImageOrCarriesNoDebugInformationIsRefusedByName)
{
    // The paths are joined to the text by string literal concatenation, so these macros must
    // expand to string literals.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/nonexistent/panel.elf", "/nonexistent/panel.elf: No such file or directory"},
        {PANEL_TEST_SOURCE_DIR "/fixture.cpp", PANEL_TEST_SOURCE_DIR "/fixture.cpp: not an object file"},
        {PANEL_APP_NODEBUG_ELF, PANEL_APP_NODEBUG_ELF ": carries no debug information"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            DebugInfo info(c.path);
            ADD_FAILURE() << "read";
        } catch (const debuginfo::Error& e) {
            // Only the start of the message is compared, so it may go on with further detail. A
            // shorter message still fails, since substr then returns all of it.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
}

// Bytes of the file's debug sections overwritten at random, as a broken or
// hostile file has them: each load reads what it can or says why not.
TEST(DebugInfoFile, BrokenDebugSectionsGiveAnErrorOrWhatCanBeReadNeverACrash)
{
    std::ifstream in(PANEL_APP_ELF, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const elf::File file(PANEL_APP_ELF);
    // Without this section in the intact image, the runs below would not exercise the parser at
    // all, so the test stops here.
    ASSERT_NE(file.section(".debug_info"), nullptr);
    const test::TempFolder folder;
    // A fixed seed repeats the same damage on every execution with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(26);
    // Every address reads as 0x5A bytes. Reads therefore do not fail for lack of memory, and a
    // damaged address or type is followed as far as the reader allows.
    const auto mapped = [](uint32_t, void* out, size_t length) {
        std::memset(out, 0x5A, length);
        return true;
    };
    for (int run = 0; run < 40; ++run) {
        // Each run starts from the intact image, so damage does not add up over the runs.
        std::vector<char> broken = image;
        // Anywhere past the first kilobyte: the ELF header and segments stay.
        std::uniform_int_distribution<size_t> at(1024, broken.size() - 1);
        // Positions may repeat, so a run changes at most 64 bytes.
        for (int i = 0; i < 64; ++i) broken[at(random)] = static_cast<char>(random());
        const std::string path = folder.file("broken.elf");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before DebugInfo opens it. Each run replaces the file of the one before.
        std::ofstream(path, std::ios::binary).write(broken.data(), static_cast<std::streamsize>(broken.size()));
        // Only debuginfo::Error is an accepted outcome; an exception of another type leaves the
        // test and fails it.
        try {
            const DebugInfo info(path);
            for (const char* name : {"AI_value", "g_sRoot", "g_pMQ", "date_time", "g_sFontCm14"}) {
                const auto v = info.variable(name);
                // The damage may have removed the variable or its name, which is a valid result.
                if (!v) continue;
                // Caught for each variable, so an error in one does not keep the others from being
                // tried.
                try {
                    const Value value = info.read(*v->type, v->address, mapped);
                    // Writing back the value just read takes the write path through the same
                    // damaged type. The writer discards the bytes.
                    info.write(*v->type, v->address, value, mapped, [](uint32_t, const void*, size_t) { return true; });
                } catch (const debuginfo::Error&) {
                }
            }
        } catch (const debuginfo::Error&) {
        }
    }
}

TEST(DebugInfoImage, TheImagesWidgetRecordAndMonitorValuesHaveTheirFirmwareTypes)
{
    const DebugInfo info(PANEL_APP_ELF);
    const debuginfo::Variable root = info.require("g_sRoot");
    std::vector<std::string> names;
    for (const debuginfo::Field& f : root.type->fields) names.push_back(f.name);
    // The fields are compared in order as well as by name.
    EXPECT_EQ(names, (std::vector<std::string>{"Size", "Parent", "Next", "Child", "Display", "Position", "MsgProc"}));
    EXPECT_EQ(info.require("AI_value").type->name, "uint16_t[7]");
    EXPECT_EQ(info.require("g_pMQ").type->count, 16u);
    // Goes from name to address and back to name. An unresolved name becomes address 0 and fails
    // the comparison instead of throwing.
    EXPECT_EQ(info.functionAt(info.resolve("CanvasMsgProc").value_or(0)), "CanvasMsgProc");
    std::vector<std::string> styles;
    // The argument selects enumerators by the start of their name, across the image.
    for (const debuginfo::Enumerator& e : info.enumerators("CANVAS_")) styles.push_back(e.name);
    EXPECT_EQ(styles.size(), 10u);
    EXPECT_EQ(styles.front(), "CANVAS_OUTLINE");
}

}  // namespace
