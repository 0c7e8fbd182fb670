// The image's variables and types from its DWARF debug information, and
// values in memory read and written by their type.
//
//   debuginfo::DebugInfo info("panel_app.elf");       // throws Error
//   const debuginfo::Variable v = info.require("AI_value");
//   debuginfo::Value value = info.read(*v.type, v.address, memory);
//   toJson(value);                                     // [2026,12,20,...]
//   info.write(*v.type, v.address, given, memory, writeMemory);  // checked
//
// Values are little-endian, as the panel's core and the host are. A read
// gives a tree: integers of their width and signedness, enums by name,
// arrays, structures with their field names, character arrays as text,
// pointers as the symbol and offset they point at. A write is checked
// against the type first and changes nothing when the value does not fit.
// Bad names, unsupported types and unreadable memory throw Error; nothing
// here crashes on a broken or hostile file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace debuginfo {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Type;

struct Field {
    std::string name;
    uint32_t offset = 0;
    const Type* type = nullptr;
};

struct Enumerator {
    std::string name;
    int64_t value = 0;
};

struct Type {
    enum class Kind { Integer, Boolean, Float, Enum, Pointer, Array, Struct, Union, Function, Void, Unsupported };
    Kind kind = Kind::Unsupported;
    std::string name;    // as the program names it: "uint16_t", "Widget", "Widget*", "char[30]"
    uint32_t size = 0;   // bytes
    bool isSigned = false;
    bool character = false;         // a char type: arrays of it are text
    const Type* target = nullptr;   // a pointer's target, an array's element (null: void)
    uint32_t count = 0;             // an array's elements
    std::vector<Field> fields;      // Struct, Union
    std::vector<Enumerator> enumerators;
    std::string why;                // Unsupported: what it is
};

// A value as read, or as given to write.
struct Value {
    enum class Kind { None, Integer, Float, Enum, Text, Pointer, Array, Struct };
    Kind kind = Kind::None;
    bool isSigned = false;
    bool boolean = false;  // an Integer that is a truth value (0 or 1)
    int64_t integer = 0;   // Integer (isSigned), Enum, Pointer offset from the symbol
    uint64_t bits = 0;     // Integer (unsigned), Pointer address
    double real = 0;
    std::string text;      // Text, Enum name ("" for none), Pointer symbol ("" for none)
    std::vector<Value> elements;                       // Array
    std::vector<std::pair<std::string, Value>> fields;  // Struct

    static Value none() { return {}; }
    static Value ofInt(int64_t v);
    static Value ofUnsigned(uint64_t v);
    static Value ofBool(bool v);
    static Value ofText(std::string t);
    static Value ofReal(double v);
    static Value array(std::vector<Value> elements);
    static Value record(std::vector<std::pair<std::string, Value>> fields);

    // The field called `name` of a Struct, or null.
    const Value* field(const std::string& name) const;
    // An Integer, Enum or Pointer as a number (wrapping into 64 bits).
    int64_t number() const;
};

// JSON text: Integer and Float numbers (a truth value true or false), Enum its name (a number without
// one), Text a string, Pointer "symbol+offset" or "0xADDRESS" (null: null),
// Array a list, Struct an object in field order.
std::string toJson(const Value& value);

struct Variable {
    std::string name;
    uint32_t address = 0;
    const Type* type = nullptr;
};

// Reads (writes) `length` bytes at `address`; false when any of them is
// not memory.
using ReadMemory = std::function<bool(uint32_t address, void* out, size_t length)>;
using WriteMemory = std::function<bool(uint32_t address, const void* data, size_t length)>;

class DebugInfo {
public:
    static constexpr uint32_t kMaxValueBytes = 1 << 20;   // what one read may take
    static constexpr size_t kMaxElements = 1 << 16;       // values in one tree

    // Reads the file's symbols and debug information; throws Error naming
    // the file when it is no ELF file or carries no debug information.
    explicit DebugInfo(const std::string& path);
    ~DebugInfo();
    DebugInfo(const DebugInfo&) = delete;
    DebugInfo& operator=(const DebugInfo&) = delete;

    const std::string& path() const { return path_; }

    // A variable at a fixed address (global, or static in a namespace or file).
    std::optional<Variable> variable(const std::string& name) const;
    // Like variable(), but throws Error naming what is missing.
    Variable require(const std::string& name) const;
    // A named structure, union, enum or type name; null when there is none.
    const Type* type(const std::string& name) const;
    // Every enumerator of the program's enumerations whose name starts with
    // `prefix` ("CANVAS_"), each name once, in the order declared.
    std::vector<Enumerator> enumerators(const std::string& prefix) const;

    // "symbol+offset" for an address in a symbol's range ("symbol" at its
    // start; a function's Thumb bit ignored), or "" outside every symbol.
    std::string symbolize(uint32_t address) const;
    // The address of "symbol", "symbol+offset" or a number; nothing if unknown.
    std::optional<uint32_t> resolve(const std::string& text) const;
    // The function symbol whose range holds `address` (Thumb bit ignored), or "".
    std::string functionAt(uint32_t address) const;

    // The value of type `type` at `address`; throws Error when the type
    // cannot be shown or the memory cannot be read.
    Value read(const Type& type, uint32_t address, const ReadMemory& memory) const;
    // Writes `value` as type `type` at `address`. Struct values may name
    // only some fields (the others keep theirs); arrays take exactly their
    // count of elements, char arrays text that fits with its terminator.
    // Throws Error, having written nothing, when the value does not fit.
    void write(const Type& type, uint32_t address, const Value& value, const ReadMemory& memory,
               const WriteMemory& out) const;

private:
    struct Impl;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace debuginfo
