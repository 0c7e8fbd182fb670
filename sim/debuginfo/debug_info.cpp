/*
 * Reads and writes typed values in a target's memory, guided by the DWARF information and ELF
 * symbols of an image. The constructor indexes variables, named types, enumerations and symbols;
 * typeOf then builds a Type from a DWARF entry when it is first asked for and keeps it for later
 * calls. Reading copies the bytes from memory once and lets Reader turn them into a Value tree.
 * Writing copies the present bytes, lets Writer change them in the copy, and hands the whole block
 * back only if nothing was refused. Symbols link the two directions, since symbolize names the
 * pointers that are read and resolve turns such names back into addresses.
 */
#include "debug_info.h"

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Demangle/Demangle.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>

namespace debuginfo {

namespace dw = llvm::dwarf;

namespace {

// Bounds on recursion, so that malformed or very deep information ends in an unsupported type
// (typeOf) or an Error (Reader and Writer) before the stack runs out.
constexpr unsigned kMaxTypeDepth = 256;
constexpr unsigned kMaxValueDepth = 64;

std::string hex(uint64_t v)
{
    // The longest result is "0x", 16 digits and the terminator, 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

// Bytes of a char array to UTF-8, each byte a Latin-1 character.
std::string latin1ToUtf8(const uint8_t* bytes, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so two UTF-8 bytes are
            // enough: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// UTF-8 text to Latin-1 bytes; nothing when a character lies beyond U+00FF
// or the text is no UTF-8.
std::optional<std::vector<uint8_t>> utf8ToLatin1(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() && (uint8_t(text[i + 1]) & 0xC0) == 0x80) {
            // Only the lead bytes 0xC2 and 0xC3 encode U+0080 to U+00FF. 0xC3 0xA9 gives (3 << 6)
            // | 0x29 = 0xE9, and the extra step of i passes over the second byte.
            out.push_back(static_cast<uint8_t>(((c & 0x03) << 6) | (uint8_t(text[i + 1]) & 0x3F)));
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

void appendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// For a Pointer value, text holds the symbol and integer the distance from its start, so text
// "buffer" with integer 12 gives "buffer+12". Without a symbol the address is shown in hex. Both
// forms can be read back by DebugInfo::resolve.
std::string pointerText(const Value& v)
{
    if (v.bits == 0) return "null";
    if (v.text.empty()) return hex(v.bits);
    return v.integer == 0 ? v.text : v.text + "+" + std::to_string(v.integer);
}

// Appends to one shared string and calls itself for elements and fields, which keep the order they
// have in the Value.
void appendJson(std::string& out, const Value& v)
{
    switch (v.kind) {
    case Value::Kind::None: out += "null"; break;
    case Value::Kind::Integer:
        // Booleans are Integer values with a flag, so the flag has to be tested before the number
        // is printed.
        if (v.boolean) out += v.bits != 0 ? "true" : "false";
        else out += v.isSigned ? std::to_string(v.integer) : std::to_string(v.bits);
        break;
    case Value::Kind::Float:
        if (std::isfinite(v.real)) {
            char text[40];
            // 17 significant digits are enough to get the same double back from the text.
            std::snprintf(text, sizeof text, "%.17g", v.real);
            out += text;
        } else {
            out += "null";  // JSON has no infinities
        }
        break;
    case Value::Kind::Enum:
        // An enumeration value that matched no enumerator has no text and appears as its number.
        if (v.text.empty()) out += std::to_string(v.integer);
        else appendJsonString(out, v.text);
        break;
    case Value::Kind::Text: appendJsonString(out, v.text); break;
    case Value::Kind::Pointer:
        if (v.bits == 0) out += "null";
        else appendJsonString(out, pointerText(v));
        break;
    case Value::Kind::Array:
        out += '[';
        for (size_t i = 0; i < v.elements.size(); ++i) {
            if (i) out += ',';
            appendJson(out, v.elements[i]);
        }
        out += ']';
        break;
    case Value::Kind::Struct:
        out += '{';
        for (size_t i = 0; i < v.fields.size(); ++i) {
            if (i) out += ',';
            appendJsonString(out, v.fields[i].first);
            out += ':';
            appendJson(out, v.fields[i].second);
        }
        out += '}';
        break;
    }
}

// The range of an integer of `size` bytes.
std::pair<int64_t, uint64_t> rangeOf(uint32_t size, bool isSigned)
{
    // The cap keeps the shifts below within 64 bits, and 64 itself is handled apart because
    // shifting by the full width is undefined. Two bytes give -32768 to 32767 signed and 0 to
    // 65535 unsigned. A signed size of 0 must not come here, as it would shift by -1.
    const unsigned bits = 8 * std::min<uint32_t>(size, 8);
    if (isSigned) {
        const int64_t max = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
        // The minimum is formed as -max - 1 because negating it directly from its positive
        // counterpart would overflow.
        return {-max - 1, static_cast<uint64_t>(max)};
    }
    return {0, bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1};
}

// Words a rejected value for the messages of Writer::refuse. Lists and records are summed up
// rather than spelled out, so the message stays short however large they are.
std::string describeGiven(const Value& v)
{
    switch (v.kind) {
    case Value::Kind::None: return "None";
    case Value::Kind::Integer: return v.isSigned ? std::to_string(v.integer) : std::to_string(v.bits);
    case Value::Kind::Float: return std::to_string(v.real);
    case Value::Kind::Enum:
    case Value::Kind::Text: return "\"" + v.text + "\"";
    case Value::Kind::Pointer: return pointerText(v);
    case Value::Kind::Array: return "a list of " + std::to_string(v.elements.size());
    case Value::Kind::Struct: return "a record";
    }
    // Reached only if kind holds a value outside the enumeration.
    return "?";
}

// An ELF function or object symbol. The name is demangled, and a function's address has bit 0
// cleared, so it can be compared with instruction addresses; resolve sets the bit again.
struct Symbol {
    std::string name;
    uint32_t address;
    uint32_t size;
    bool function;
};

}  // namespace

// Fills both views of the number: for -1, integer is -1 and bits is all ones. Writer stores the
// low bytes of bits, which is the two's complement form at any width the value fits.
Value Value::ofInt(int64_t v)
{
    Value r;
    r.kind = Kind::Integer;
    r.isSigned = true;
    r.integer = v;
    r.bits = static_cast<uint64_t>(v);
    return r;
}

// bits is the value to go by here. integer carries the same 64 bits and turns negative from 2^63
// on, so code that prints or compares looks at isSigned first.
Value Value::ofUnsigned(uint64_t v)
{
    Value r;
    r.kind = Kind::Integer;
    r.bits = v;
    r.integer = static_cast<int64_t>(v);
    return r;
}

// Stays an Integer of 0 or 1, so number() and Writer take it like any other integer; the flag
// changes how appendJson prints it.
Value Value::ofBool(bool v)
{
    Value r = ofUnsigned(v ? 1 : 0);
    r.boolean = true;
    return r;
}

// The text is taken as UTF-8: appendJson passes it on as it is, and Writer converts it to Latin-1
// for a char array.
Value Value::ofText(std::string t)
{
    Value r;
    r.kind = Kind::Text;
    r.text = std::move(t);
    return r;
}

Value Value::ofReal(double v)
{
    Value r;
    r.kind = Kind::Float;
    r.real = v;
    return r;
}

Value Value::array(std::vector<Value> elements)
{
    Value r;
    r.kind = Kind::Array;
    r.elements = std::move(elements);
    return r;
}

// The order of the fields is kept, and names are not checked for duplicates; field() finds the
// first of equal names.
Value Value::record(std::vector<std::pair<std::string, Value>> fields)
{
    Value r;
    r.kind = Kind::Struct;
    r.fields = std::move(fields);
    return r;
}

// Gives null when no field has the name. The pointer leads into this Value, so it is good only
// while the Value lives and its fields stay unchanged.
const Value* Value::field(const std::string& name) const
{
    for (const auto& [n, v] : fields)
        if (n == name) return &v;
    return nullptr;
}

int64_t Value::number() const
{
    // A pointer's integer is only its distance from the symbol. For an address 0x20000010 shown as
    // "buffer+16", integer is 16 while bits holds the address, so bits is returned.
    if (kind == Kind::Pointer) return static_cast<int64_t>(bits);
    return kind == Kind::Integer && !isSigned ? static_cast<int64_t>(bits) : integer;
}

std::string toJson(const Value& value)
{
    std::string out;
    appendJson(out, value);
    return out;
}

// What lies behind DebugInfo: the opened file, the indexes over its entries, and the types made
// from them. typeOf fills the caches even though it is const, so lookups on two threads at once
// need a lock around them.
struct DebugInfo::Impl {
    // The order of these members matters. The object refers to the buffer's memory, the DWARF
    // context to the object, and the entries in the indexes to the context; members are destroyed
    // in reverse order, so each goes before what it refers to.
    std::unique_ptr<llvm::MemoryBuffer> buffer;
    std::unique_ptr<llvm::object::ObjectFile> object;
    std::unique_ptr<llvm::DWARFContext> dwarf;
    std::map<std::string, std::pair<uint32_t, llvm::DWARFDie>> variables;
    std::map<std::string, llvm::DWARFDie> namedTypes;
    std::vector<llvm::DWARFDie> enums;
    std::vector<Symbol> symbols;  // by address
    // Types made so far, by their entry's offset; a deque keeps them in place.
    mutable std::deque<Type> types;
    // Keyed by entry offset, so a type met again through another path gives the same Type.
    // Typedefs and qualifiers have offsets of their own and may map to the Type of the record
    // beneath them.
    mutable std::map<uint64_t, const Type*> made;
    mutable unsigned typeDepth = 0;  // of typeOf's recursion

    void index(const llvm::DWARFDie& die, unsigned depth);
    const Type* typeOf(const llvm::DWARFDie& die) const;
    // Makes a placeholder that carries the reason instead of throwing, so one odd field does not
    // stop the rest of a type from being built. The reason comes out when such a value is read or
    // written.
    const Type* unsupported(const std::string& name, const std::string& why) const
    {
        Type& t = types.emplace_back();
        t.kind = Type::Kind::Unsupported;
        t.name = name;
        t.why = why;
        return &t;
    }
};

namespace {

std::string nameOf(const llvm::DWARFDie& die)
{
    // Anonymous entries have no name, and the null pointer must not reach std::string.
    const char* name = die.getShortName();
    return name ? name : "";
}

uint64_t unsignedAttr(const llvm::DWARFDie& die, dw::Attribute a, uint64_t otherwise = 0)
{
    // Covers both a missing attribute and one whose form holds no unsigned constant.
    return dw::toUnsigned(die.find(a), otherwise);
}

llvm::DWARFDie typeDie(const llvm::DWARFDie& die)
{
    // The recursive search also follows links to a specification or abstract origin, so a variable
    // defined apart from its declaration still finds the type given there. No type attribute gives
    // an invalid entry, which typeOf reads as void.
    if (auto v = die.findRecursively(dw::DW_AT_type)) return die.getAttributeValueAsReferencedDie(*v);
    return {};
}

}  // namespace

// Enters namespaces only, so variables local to functions and types nested in records are not
// indexed. Names are stored without their namespace, and the first entry of a name wins; a second
// namespace with the same name inside does not replace it.
void DebugInfo::Impl::index(const llvm::DWARFDie& die, unsigned depth)
{
    // A unit whose entry cannot be read has nothing to walk.
    if (depth > 32 || !die.isValid()) return;
    for (const llvm::DWARFDie& child : die.children()) {
        if (!child.isValid()) break;  // a broken list of entries ends here
        const dw::Tag tag = child.getTag();
        if (tag == dw::DW_TAG_namespace) {
            index(child, depth + 1);
        } else if (tag == dw::DW_TAG_variable) {
            const auto location = child.find(dw::DW_AT_location);
            if (!location) continue;
            // The expression must be five bytes: the opcode and a 32-bit address. Longer
            // expressions, such as an address followed by further operations, do not describe a
            // plain fixed place.
            const auto block = location->getAsBlock();
            // A fixed address: DW_OP_addr and the address, nothing more.
            if (!block || block->size() != 5 || (*block)[0] != dw::DW_OP_addr) continue;
            const uint8_t* b = block->data() + 1;
            // The operand is little-endian, so bytes 10 00 00 20 (hex) give 0x20000010.
            const uint32_t address = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
            const std::string name = nameOf(child);
            if (!name.empty()) variables.try_emplace(name, address, child);
        } else if (tag == dw::DW_TAG_structure_type || tag == dw::DW_TAG_union_type || tag == dw::DW_TAG_class_type ||
                   tag == dw::DW_TAG_enumeration_type || tag == dw::DW_TAG_typedef || tag == dw::DW_TAG_base_type) {
            // Enumerations are collected before the name check, because anonymous ones have
            // enumerators worth finding too.
            if (tag == dw::DW_TAG_enumeration_type) enums.push_back(child);
            const std::string name = nameOf(child);
            // A bare declaration would take the name from the full definition that may follow in
            // this or a later unit.
            if (name.empty() || child.find(dw::DW_AT_declaration)) continue;
            namedTypes.try_emplace(name, child);
        }
    }
}

// Makes the Type of an entry, or returns the one made before. Types refer to each other by
// pointer, and those pointers stay good as long as the Impl does. It does not throw for types it
// cannot handle but returns one of kind Unsupported.
const Type* DebugInfo::Impl::typeOf(const llvm::DWARFDie& die) const
{
    // DWARF expresses void by leaving the type out, as in the target of void*.
    if (!die.isValid()) {
        Type& v = types.emplace_back();
        v.kind = Type::Kind::Void;
        v.name = "void";
        return &v;
    }
    if (const auto it = made.find(die.getOffset()); it != made.end()) return it->second;
    if (made.size() > 100000) return unsupported("?", "more types than any image has");
    // Broken information can chain types deeper than any program does.
    if (typeDepth > kMaxTypeDepth) return unsupported("?", "a type nested deeper than " + std::to_string(kMaxTypeDepth));
    // Takes the level back on every way out of typeOf, exceptions included; otherwise one failure
    // would use up depth for all later calls.
    struct Deeper {
        unsigned& d;
        explicit Deeper(unsigned& x) : d(++x) {}
        ~Deeper() { --d; }
    } deeper(typeDepth);
    const dw::Tag tag = die.getTag();
    // Qualifiers and type names are their type under another name.
    if (tag == dw::DW_TAG_const_type || tag == dw::DW_TAG_volatile_type || tag == dw::DW_TAG_typedef ||
        tag == dw::DW_TAG_restrict_type || tag == dw::DW_TAG_atomic_type) {
        // A cycle of names through broken information ends here as unsupported.
        made[die.getOffset()] = unsupported("?", "a type defined by itself");
        const Type* under = typeOf(typeDie(die));
        // A record may still be filling its fields (a typedef met through
        // a pointer in its own fields): records keep their own name.
        if (under->kind == Type::Kind::Struct || under->kind == Type::Kind::Union) {
            // Replaces the placeholder set above, so later look-ups of this name reach the record
            // itself.
            made[die.getOffset()] = under;
            return under;
        }
        // A copy, so that renaming it leaves the type beneath alone: a typedef of a 4-byte
        // unsigned int keeps kind and size but shows its own name. const and volatile keep the
        // name of what they qualify.
        Type& t = types.emplace_back(*under);
        if (tag == dw::DW_TAG_typedef) t.name = nameOf(die);
        made[die.getOffset()] = &t;
        return &t;
    }
    Type& t = types.emplace_back();
    // Registered before its parts are read. A list node with a pointer to its own type comes back
    // here, finds this half-filled entry and points to it, where it would otherwise recurse until
    // the depth limit.
    made[die.getOffset()] = &t;
    t.name = nameOf(die);
    // Clamped rather than cut to 32 bits, so an enormous size cannot turn into a small one and
    // slip past the size checks of read and write.
    t.size = static_cast<uint32_t>(std::min<uint64_t>(unsignedAttr(die, dw::DW_AT_byte_size), UINT32_MAX));
    switch (tag) {
    case dw::DW_TAG_base_type: {
        const uint64_t encoding = unsignedAttr(die, dw::DW_AT_encoding);
        switch (encoding) {
        case dw::DW_ATE_signed:
        case dw::DW_ATE_signed_char:
        case dw::DW_ATE_unsigned:
        case dw::DW_ATE_unsigned_char:
        case dw::DW_ATE_UTF:
            t.kind = Type::Kind::Integer;
            // Only the two signed encodings count as signed; characters of a UTF encoding are
            // treated as unsigned integers.
            t.isSigned = encoding == dw::DW_ATE_signed || encoding == dw::DW_ATE_signed_char;
            // Marks the elements whose arrays are shown as text. Only a base type named exactly
            // "char" qualifies, so arrays of signed char or unsigned char stay lists of numbers; a
            // typedef of char inherits the mark through the copy made above.
            t.character = t.name == "char";
            break;
        case dw::DW_ATE_boolean: t.kind = Type::Kind::Boolean; break;
        case dw::DW_ATE_float: t.kind = Type::Kind::Float; break;
        default: t.why = "a base type of DWARF encoding " + std::to_string(encoding);
        }
        // Reader shifts by 64 - 8 * size to extend the sign, which is defined only for sizes 1 to
        // 8.
        if ((t.kind == Type::Kind::Integer || t.kind == Type::Kind::Boolean) && (t.size == 0 || t.size > 8)) {
            t.kind = Type::Kind::Unsupported;
            t.why = "an integer of " + std::to_string(t.size) + " bytes";
        }
        if (t.kind == Type::Kind::Float && t.size != 4 && t.size != 8) {
            t.kind = Type::Kind::Unsupported;
            t.why = "a floating-point type of " + std::to_string(t.size) + " bytes";
        }
        break;
    }
    case dw::DW_TAG_enumeration_type: {
        t.kind = Type::Kind::Enum;
        // The underlying type supplies the sign, and the size where the entry has none. Without an
        // underlying type the enumeration counts as unsigned.
        const Type* under = typeOf(typeDie(die));
        t.isSigned = under->kind == Type::Kind::Integer ? under->isSigned : false;
        if (t.size == 0) t.size = under->size;
        for (const llvm::DWARFDie& e : die.children()) {
            if (!e.isValid()) break;  // a broken list of entries ends here
            if (e.getTag() != dw::DW_TAG_enumerator) continue;
            const auto v = e.find(dw::DW_AT_const_value);
            if (!v) continue;
            int64_t value = 0;
            // sdata and udata state their sign themselves, while the fixed-size forms do not, so
            // there the underlying type decides: the byte 0xFF in a data1 form is -1 in a signed
            // enumeration and 255 in an unsigned one.
            const bool signedForm = v->getForm() == dw::DW_FORM_sdata ||
                                    (t.isSigned && v->getForm() != dw::DW_FORM_udata);
            if (signedForm) value = v->getAsSignedConstant().getValueOr(0);
            else value = static_cast<int64_t>(v->getAsUnsignedConstant().getValueOr(0));
            t.enumerators.push_back({nameOf(e), value});
        }
        if (t.name.empty()) t.name = "enum";
        if (t.size == 0 || t.size > 8) {
            t.kind = Type::Kind::Unsupported;
            t.why = "an enumeration of " + std::to_string(t.size) + " bytes";
        }
        break;
    }
    case dw::DW_TAG_pointer_type:
    case dw::DW_TAG_reference_type:
    case dw::DW_TAG_rvalue_reference_type: {
        t.kind = Type::Kind::Pointer;
        // Pointer entries may leave out their size, which is then the address size of the unit.
        if (t.size == 0) t.size = die.getDwarfUnit()->getAddressByteSize();
        // The target may still be under construction when types refer to each other in a circle.
        // Its name was set before its parts were read, so a pointer to a record can be named even
        // then.
        t.target = typeOf(typeDie(die));
        t.name = (t.target->name.empty() ? std::string("?") : t.target->name) + "*";
        if (t.size != 4 && t.size != 8) {
            t.kind = Type::Kind::Unsupported;
            t.why = "a pointer of " + std::to_string(t.size) + " bytes";
        }
        break;
    }
    case dw::DW_TAG_subroutine_type:
        t.kind = Type::Kind::Function;
        t.name = "function";
        break;
    case dw::DW_TAG_array_type: {
        t.kind = Type::Kind::Array;
        const Type* element = typeOf(typeDie(die));
        // Dimensions from the outermost in; an inner one is an array type of its own.
        std::vector<uint64_t> counts;
        for (const llvm::DWARFDie& r : die.children()) {
            if (!r.isValid()) break;  // a broken list of entries ends here
            if (r.getTag() != dw::DW_TAG_subrange_type) continue;
            // A count is used as it is, while an upper bound is the last valid index: a bound of 7
            // means 8 elements.
            if (auto c = dw::toUnsigned(r.find(dw::DW_AT_count))) counts.push_back(*c);
            else if (auto u = dw::toUnsigned(r.find(dw::DW_AT_upper_bound))) counts.push_back(*u + 1);
            else counts.push_back(0);  // of unknown length
        }
        if (counts.empty()) counts.push_back(0);
        // Works from the innermost dimension out and stops before counts[0], which belongs to t
        // itself. For counts {2, 3} of a 4-byte int, it makes an inner array of 3 with 12 bytes,
        // and t becomes 2 of those with 24 bytes.
        for (size_t i = counts.size(); i-- > 1;) {
            Type& inner = types.emplace_back();
            inner.kind = Type::Kind::Array;
            inner.target = element;
            inner.count = static_cast<uint32_t>(std::min<uint64_t>(counts[i], UINT32_MAX));
            // Multiplied in 64 bits and then clamped, so that a large count times the element size
            // cannot wrap to a small size.
            inner.size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(inner.count) * element->size, UINT32_MAX));
            inner.name = element->name + "[" + std::to_string(inner.count) + "]";
            element = &inner;
        }
        t.target = element;
        t.count = static_cast<uint32_t>(std::min<uint64_t>(counts[0], UINT32_MAX));
        t.size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(t.count) * element->size, UINT32_MAX));
        t.name = element->name + "[" + std::to_string(t.count) + "]";
        // Without a length there is no telling how many bytes to read, as for an array declared
        // with empty brackets.
        if (t.count == 0) {
            t.kind = Type::Kind::Unsupported;
            t.why = "an array of unknown length";
        }
        break;
    }
    case dw::DW_TAG_structure_type:
    case dw::DW_TAG_class_type:
    case dw::DW_TAG_union_type: {
        // The kind is set before the fields are walked, because the typedef branch checks it to
        // recognise a record that is still being filled.
        t.kind = tag == dw::DW_TAG_union_type ? Type::Kind::Union : Type::Kind::Struct;
        if (die.find(dw::DW_AT_declaration)) {
            t.kind = Type::Kind::Unsupported;
            t.why = "a structure declared without its fields";
            break;
        }
        for (const llvm::DWARFDie& m : die.children()) {
            if (!m.isValid()) break;  // a broken list of entries ends here
            const dw::Tag mt = m.getTag();
            if (mt != dw::DW_TAG_member && mt != dw::DW_TAG_inheritance) continue;
            // Static members have no place inside the object, and taking one as a field would read
            // foreign bytes at offset 0.
            if (m.find(dw::DW_AT_external) || m.find(dw::DW_AT_declaration)) continue;  // a static member
            Field f;
            // A base class is shown as a nested record in a field called "base", its own fields
            // below that.
            f.name = mt == dw::DW_TAG_inheritance ? "base" : nameOf(m);
            f.offset = static_cast<uint32_t>(std::min<uint64_t>(unsignedAttr(m, dw::DW_AT_data_member_location), UINT32_MAX));
            f.type = typeOf(typeDie(m));
            // Only whole bytes are handled here. Reading a record with a bit field therefore fails
            // as a whole, while writing it still works as long as the bit field is not among the
            // fields given.
            if (m.find(dw::DW_AT_bit_size)) f.type = unsupported(f.type->name, "a bit field");
            t.fields.push_back(std::move(f));
        }
        if (t.name.empty()) t.name = tag == dw::DW_TAG_union_type ? "union" : "struct";
        break;
    }
    default:
        t.why = std::string("a ") + (dw::TagString(tag).empty() ? "DWARF entry" : dw::TagString(tag).str());
    }
    return &t;
}

// Opens and indexes the file, and throws Error if it cannot be read, is no object file, is
// big-endian or has no compile units. Types are not built yet; that waits for the first look-up.
DebugInfo::DebugInfo(const std::string& path) : path_(path), impl_(std::make_unique<Impl>())
{
    auto buffer = llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false);
    if (!buffer) throw Error(path + ": " + buffer.getError().message());
    // The object is created over this buffer's memory, so the buffer has to be in its final owner
    // first and stay there.
    impl_->buffer = std::move(*buffer);
    auto object = llvm::object::ObjectFile::createObjectFile(impl_->buffer->getMemBufferRef());
    if (!object) {
        const std::string why = llvm::toString(object.takeError());
        throw Error(path + ": not an object file (" + why + ")");
    }
    impl_->object = std::move(*object);
    // Addresses and values are put together from little-endian bytes throughout.
    if (!impl_->object->isLittleEndian()) throw Error(path + ": a big-endian file");
    // An llvm::Error must be consumed before it is destroyed. Dropping them here lets parsing go
    // on past damaged parts, with whatever entries could still be read.
    const auto quiet = [](llvm::Error e) { llvm::consumeError(std::move(e)); };
    impl_->dwarf = llvm::DWARFContext::create(*impl_->object, llvm::DWARFContext::ProcessDebugRelocations::Process,
                                              nullptr, "", quiet, quiet);
    // false asks for all entries of the unit; true would extract only the unit's own entry and
    // leave index with no children to walk.
    for (const auto& unit : impl_->dwarf->compile_units()) impl_->index(unit->getUnitDIE(false), 0);
    if (impl_->dwarf->getNumCompileUnits() == 0) throw Error(path + ": carries no debug information");

    // Other object formats leave the symbols empty, so pointers are then shown as plain hex and
    // names cannot be resolved.
    if (const auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(impl_->object.get())) {
        for (const llvm::object::ELFSymbolRef s : elf->symbols()) {
            const uint8_t type = s.getELFType();
            if (type != llvm::ELF::STT_FUNC && type != llvm::ELF::STT_OBJECT) continue;
            auto name = s.getName();
            auto address = s.getAddress();
            // A failed Expected holds an error that has to be taken even when the symbol is merely
            // skipped, and each of the two can fail by itself.
            if (!name || !address) {
                if (!name) llvm::consumeError(name.takeError());
                if (!address) llvm::consumeError(address.takeError());
                continue;
            }
            // Names that start with "$" include the ARM mapping symbols, such as $t and $d, which
            // mark stretches of code and data rather than name something.
            if (name->empty() || name->startswith("$")) continue;
            const bool function = type == llvm::ELF::STT_FUNC;
            // For functions bit 0, the Thumb mark, is cleared: 0x101 is stored as 0x100. Objects
            // keep their address in full, since an odd one is a real place there.
            impl_->symbols.push_back({llvm::demangle(name->str()), static_cast<uint32_t>(*address) & (function ? ~1u : ~0u),
                                      static_cast<uint32_t>(std::min<uint64_t>(s.getSize(), UINT32_MAX)), function});
        }
    }
    // symbolize relies on this order for its binary search.
    std::sort(impl_->symbols.begin(), impl_->symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
}

// Defined here because destroying the unique_ptr needs the complete Impl.
DebugInfo::~DebugInfo() = default;

std::optional<Variable> DebugInfo::variable(const std::string& name) const
{
    const auto it = impl_->variables.find(name);
    if (it == impl_->variables.end()) return std::nullopt;
    // Address and type both come from the debug information, not from the symbol table. The Type
    // belongs to this DebugInfo and must not be used after it is gone.
    return Variable{name, it->second.first, impl_->typeOf(typeDie(it->second.second))};
}

// For callers that cannot go on without the variable: a missing one is an Error instead of an
// empty optional.
Variable DebugInfo::require(const std::string& name) const
{
    if (auto v = variable(name)) return *v;
    throw Error("the image has no variable " + name);
}

// Gives null for a name that is not indexed. A name that is indexed can still lead to an
// Unsupported type, so a result is no promise that values of it can be read.
const Type* DebugInfo::type(const std::string& name) const
{
    const auto it = impl_->namedTypes.find(name);
    return it == impl_->namedTypes.end() ? nullptr : impl_->typeOf(it->second);
}

std::vector<Enumerator> DebugInfo::enumerators(const std::string& prefix) const
{
    std::vector<Enumerator> out;
    // An enumeration from a header appears once in each unit that includes it, so only the first
    // enumerator of each name is kept.
    std::set<std::string> seen;
    for (const llvm::DWARFDie& e : impl_->enums)
        for (const Enumerator& n : impl_->typeOf(e)->enumerators)
            if (n.name.compare(0, prefix.size(), prefix) == 0 && seen.insert(n.name).second) out.push_back(n);
    return out;
}

// Gives "name" at a symbol's start and "name+N" inside it, with N in decimal, the form resolve
// reads back.
std::string DebugInfo::symbolize(uint32_t address) const
{
    const auto& symbols = impl_->symbols;
    // The last symbol that starts at or below the address, searched back
    // over those that start at the same place or hold it.
    auto it = std::upper_bound(symbols.begin(), symbols.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    // A symbol nearer to the address may be too short while an earlier one still holds it. With A
    // at 0x100 of size 0x40 and B at 0x110 of size 4, address 0x120 misses B and gives "A+32".
    while (it != symbols.begin()) {
        --it;
        // A code pointer has bit 0 set, so it is cleared before the comparison with a function:
        // 0x105 in a function at 0x100 is "+4", not "+5".
        const uint32_t a = it->function ? address & ~1u : address;
        // An exact start matches whatever the size is, so symbols of size 0 can be named too.
        if (a == it->address) return it->name;
        if (a > it->address && a - it->address < it->size)
            return it->name + "+" + std::to_string(a - it->address);
        // Ends the walk back, which would otherwise run through the whole table for an address far
        // above any symbol.
        if (address - it->address > 0x10000) break;  // no symbol is that large
    }
    return "";
}

std::string DebugInfo::functionAt(uint32_t address) const
{
    // Unlike symbolize, this looks at functions alone and gives no offset. A function of size 0
    // counts as one byte long, so its own start is still found.
    address &= ~1u;
    for (const Symbol& s : impl_->symbols)
        if (s.function && address >= s.address && address - s.address < std::max<uint32_t>(s.size, 1)) return s.name;
    return "";
}

// Turns a number, a symbol or "symbol+offset" into an address. Nothing comes back for an unknown
// name or an offset that is no number; the offset may be decimal or hex.
std::optional<uint32_t> DebugInfo::resolve(const std::string& text) const
{
    const auto number = [](std::string_view digits) -> std::optional<uint32_t> {
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
            base = 16;
        }
        uint32_t v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
        // The whole text must be digits, and the value must fit 32 bits: "12ab" stops early and
        // 4294967296 is out of range. "0x" alone is too short for the prefix, so it fails as a
        // decimal number.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
        return v;
    };
    // Numbers are tried first, so a text that is a number throughout is never looked up as a
    // symbol.
    if (auto n = number(text)) return n;
    const size_t plus = text.find('+');
    const std::string name = text.substr(0, plus);
    uint32_t offset = 0;
    if (plus != std::string::npos) {
        const auto o = number(std::string_view(text).substr(plus + 1));
        if (!o) return std::nullopt;
        offset = *o;
    }
    // Names are compared in their demangled form. A function's address gets the Thumb bit back,
    // ready to be stored as a code pointer: one at 0x100 resolves to 0x101, and with "+4" to
    // 0x105, which symbolize names "+4" again.
    for (const Symbol& s : impl_->symbols)
        if (s.name == name) return (s.function ? s.address | 1u : s.address) + offset;
    return std::nullopt;
}

namespace {

// Decodes a block of bytes into a Value. Positions are offsets into that block, not target
// addresses; the block must cover the outermost type. One Reader serves one read, since its
// element count is never reset.
struct Reader {
    const DebugInfo& info;
    const uint8_t* bytes;
    size_t elements = 0;

    uint64_t raw(uint32_t at, uint32_t size) const
    {
        uint64_t v = 0;
        // Little-endian, whatever the host's order: bytes 34 12 (hex) give 0x1234.
        for (uint32_t i = 0; i < size && i < 8; ++i) v |= uint64_t(bytes[at + i]) << (8 * i);
        return v;
    }

    unsigned depth = 0;

    // path names the place within the value, such as "table[2].name", and serves only the error
    // messages.
    Value read(const Type& t, uint32_t at, const std::string& path)
    {
        if (depth > kMaxValueDepth) throw Error(path + ": nested deeper than " + std::to_string(kMaxValueDepth) + " levels");
        struct Deeper {
            unsigned& d;
            explicit Deeper(unsigned& x) : d(++x) {}
            ~Deeper() { --d; }
        } deeper(depth);
        // Counted over the whole tree, containers included: an array of 3 integers uses 4. A char
        // array read as text uses just one.
        if (++elements > DebugInfo::kMaxElements)
            throw Error(path + ": more than " + std::to_string(DebugInfo::kMaxElements) + " values to show");
        switch (t.kind) {
        case Type::Kind::Boolean: return Value::ofBool(raw(at, t.size) != 0);
        case Type::Kind::Integer: {
            const uint64_t v = raw(at, t.size);
            if (!t.isSigned) return Value::ofUnsigned(v);
            // Moves the value's sign bit up to bit 63 and shifts back, which copies it downwards:
            // for 2 bytes the shift is 48, and 0xFFFE becomes -2.
            const unsigned shift = 64 - 8 * t.size;
            return Value::ofInt(static_cast<int64_t>(v << shift) >> shift);
        }
        case Type::Kind::Float: {
            if (t.size == 4) {
                float f;
                // memcpy, because the position in the block need not be aligned for a float.
                std::memcpy(&f, bytes + at, 4);
                return Value::ofReal(f);
            }
            double d;
            std::memcpy(&d, bytes + at, 8);
            return Value::ofReal(d);
        }
        case Type::Kind::Enum: {
            Value v;
            v.kind = Value::Kind::Enum;
            const uint64_t r = raw(at, t.size);
            const unsigned shift = 64 - 8 * t.size;
            v.integer = t.isSigned ? static_cast<int64_t>(r << shift) >> shift : static_cast<int64_t>(r);
            v.isSigned = t.isSigned;
            v.bits = r;
            // The first enumerator with the value gives the name when several share it. Without a
            // match the text stays empty and the number stands for itself.
            for (const Enumerator& e : t.enumerators)
                if (e.value == v.integer) {
                    v.text = e.name;
                    break;
                }
            return v;
        }
        case Type::Kind::Pointer: {
            Value v;
            v.kind = Value::Kind::Pointer;
            v.bits = raw(at, t.size);
            // Symbols have 32-bit addresses, so a wider pointer value is not looked up and keeps
            // only its bits. The pointer is not followed, so circular lists do no harm here.
            if (v.bits != 0 && v.bits <= UINT32_MAX) {
                const std::string where = info.symbolize(static_cast<uint32_t>(v.bits));
                // Splits "name+N" into the two parts that pointerText joins again.
                const size_t plus = where.find('+');
                v.text = where.substr(0, plus);
                v.integer = plus == std::string::npos ? 0 : std::stoll(where.substr(plus + 1));
            }
            return v;
        }
        case Type::Kind::Array: {
            if (t.target->character) {
                const uint8_t* start = bytes + at;
                // Text ends at the first zero byte, or at the end of the array if it has none, so
                // an unterminated char array never reads past its own bytes.
                const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0, t.count));
                return Value::ofText(latin1ToUtf8(start, end ? size_t(end - start) : t.count));
            }
            std::vector<Value> out;
            out.reserve(std::min<size_t>(t.count, DebugInfo::kMaxElements));
            for (uint32_t i = 0; i < t.count; ++i)
                out.push_back(read(*t.target, at + i * t.target->size, path + "[" + std::to_string(i) + "]"));
            return Value::array(std::move(out));
        }
        case Type::Kind::Struct:
        case Type::Kind::Union: {
            std::vector<std::pair<std::string, Value>> out;
            for (const Field& f : t.fields) {
                // Damaged information could place a field beyond its record, and so beyond the
                // copied block. The sum is made in 64 bits so that it cannot wrap.
                if (uint64_t(f.offset) + f.type->size > t.size)
                    throw Error(path + "." + f.name + " lies outside its " + t.name);
                out.emplace_back(f.name, read(*f.type, at + f.offset, path + "." + f.name));
            }
            return Value::record(std::move(out));
        }
        case Type::Kind::Function:
        case Type::Kind::Void:
        case Type::Kind::Unsupported:
            break;
        }
        throw Error(path + ": " + (t.kind == Type::Kind::Function ? "a function"
                                   : t.kind == Type::Kind::Void ? "of no type"
                                                                : t.why + (t.name.empty() ? "" : " (" + t.name + ")")) +
                    " cannot be shown");
    }
};

// The counterpart of Reader: checks a Value against a Type and encodes it into a copy of the
// target's bytes. A refusal throws, and since the copy is then dropped, a value that is wrong
// halfway leaves the target as it was.
struct Writer {
    const DebugInfo& info;
    uint8_t* bytes;

    void put(uint32_t at, uint32_t size, uint64_t v)
    {
        // Stores the low bytes first and cuts off the rest, so callers check the range before they
        // call it.
        for (uint32_t i = 0; i < size && i < 8; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    [[noreturn]] static void refuse(const std::string& path, const Value& v, const std::string& why)
    {
        throw Error(path + ": " + describeGiven(v) + " " + why);
    }

    void integer(const Type& t, uint32_t at, const Value& v, const std::string& path)
    {
        if (v.kind != Value::Kind::Integer) refuse(path, v, "is no integer, as " + t.name + " needs");
        const auto [min, max] = rangeOf(t.size, t.isSigned);
        // max is unsigned, so a negative value is settled by min alone before the cast. -1 does
        // not fit an unsigned type, whose min is 0, and an unsigned 40000 does not fit a signed
        // 2-byte type, whose max is 32767.
        const bool fits = v.isSigned ? (v.integer >= min && (v.integer < 0 || uint64_t(v.integer) <= max))
                                     : v.bits <= max;
        if (!fits)
            refuse(path, v, "does not fit " + t.name + " (" + std::to_string(min) + " to " + std::to_string(max) + ")");
        put(at, t.size, v.bits);
    }

    unsigned depth = 0;

    void write(const Type& t, uint32_t at, const Value& v, const std::string& path)
    {
        if (depth > kMaxValueDepth) throw Error(path + ": nested deeper than " + std::to_string(kMaxValueDepth) + " levels");
        struct Deeper {
            unsigned& d;
            explicit Deeper(unsigned& x) : d(++x) {}
            ~Deeper() { --d; }
        } deeper(depth);
        switch (t.kind) {
        case Type::Kind::Integer: integer(t, at, v, path); return;
        case Type::Kind::Boolean:
            // Any Integer of 0 or 1 will do, not just one made by ofBool. A negative number has
            // high bits set and is refused here as well.
            if (v.kind != Value::Kind::Integer || v.bits > 1) refuse(path, v, "is no truth value (0 or 1)");
            put(at, t.size, v.bits);
            return;
        case Type::Kind::Float: {
            double d = 0;
            if (v.kind == Value::Kind::Float) d = v.real;
            else if (v.kind == Value::Kind::Integer) d = v.isSigned ? double(v.integer) : double(v.bits);
            else refuse(path, v, "is no number");
            if (t.size == 4) {
                // A finite number such as 1e39 would be out of a float's range, so it is refused.
                // Infinities and NaN pass, as a float can hold them.
                if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                    refuse(path, v, "does not fit " + t.name);
                const auto f = static_cast<float>(d);
                std::memcpy(bytes + at, &f, 4);
            } else {
                std::memcpy(bytes + at, &d, 8);
            }
            return;
        }
        case Type::Kind::Enum: {
            // Collected on the way, so that a refusal can list the valid names.
            std::string names;
            for (const Enumerator& e : t.enumerators) {
                names += (names.empty() ? "" : ", ") + e.name;
                // Text and Enum values are matched by name, integers by number. A number must
                // equal an enumerator, so a combination of flags without a name of its own is
                // refused. The sign test keeps a huge unsigned number from matching a negative
                // enumerator with the same bits.
                const bool same = v.kind == Value::Kind::Text || v.kind == Value::Kind::Enum
                                      ? v.text == e.name
                                      : v.kind == Value::Kind::Integer &&
                                            (v.isSigned ? v.integer == e.value : v.bits == uint64_t(e.value) && e.value >= 0);
                if (same) {
                    put(at, t.size, static_cast<uint64_t>(e.value));
                    return;
                }
            }
            refuse(path, v, "is none of " + t.name + "'s values (" + names + ")");
        }
        case Type::Kind::Pointer: {
            uint64_t address = 0;
            if (v.kind == Value::Kind::None) {
                address = 0;
            } else if (v.kind == Value::Kind::Integer) {
                if (v.isSigned && v.integer < 0) refuse(path, v, "is no address");
                address = v.bits;
            } else if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Pointer) {
                const std::string text = v.kind == Value::Kind::Pointer ? pointerText(v) : v.text;
                // A function name yields an address with the Thumb bit set, as a call through the
                // pointer needs it.
                const auto a = info.resolve(text);
                if (!a) refuse(path, v, "names no symbol of the image");
                address = *a;
            } else {
                refuse(path, v, "is no address (a number, a symbol, \"symbol+offset\" or None)");
            }
            // A 4-byte pointer takes up to 0xFFFFFFFF; anything above would lose its high bytes in
            // put.
            if (address > rangeOf(t.size, false).second) refuse(path, v, "does not fit a pointer");
            put(at, t.size, address);
            return;
        }
        case Type::Kind::Array:
            if (t.target->character && v.kind == Value::Kind::Text) {
                const auto latin = utf8ToLatin1(v.text);
                if (!latin) refuse(path, v, "has characters that are no single bytes");
                // Counted in Latin-1 bytes after the conversion, with one kept for the terminator:
                // an array of 8 takes 7 characters, and one that needs two bytes in UTF-8 counts
                // once.
                if (latin->size() >= t.count)
                    refuse(path, v, "does not fit " + t.name + " with its terminator (" +
                                        std::to_string(t.count - 1) + " characters at most)");
                // Clears the whole array first, which sets the terminator and leaves nothing of a
                // longer earlier text behind.
                std::memset(bytes + at, 0, t.count);
                std::memcpy(bytes + at, latin->data(), latin->size());
                return;
            }
            if (v.kind != Value::Kind::Array) refuse(path, v, "is no list, as " + t.name + " needs");
            // Lists must be complete, unlike records, where fields may be left out.
            if (v.elements.size() != t.count)
                refuse(path, v, "does not fit " + t.name + ": it takes " + std::to_string(t.count) + " values");
            for (uint32_t i = 0; i < t.count; ++i)
                write(*t.target, at + i * t.target->size, v.elements[i], path + "[" + std::to_string(i) + "]");
            return;
        case Type::Kind::Struct:
        case Type::Kind::Union: {
            if (v.kind != Value::Kind::Struct) refuse(path, v, "is no record of fields, as " + t.name + " needs");
            // Only the fields given are written; the others, and any padding, keep the bytes
            // copied from the target. For a union, given fields are written in turn, so a later
            // one overwrites the bytes it shares with an earlier one.
            for (const auto& [name, given] : v.fields) {
                const auto f = std::find_if(t.fields.begin(), t.fields.end(), [&](const Field& x) { return x.name == name; });
                if (f == t.fields.end()) {
                    std::string names;
                    for (const Field& x : t.fields) names += (names.empty() ? "" : ", ") + x.name;
                    throw Error(path + ": " + t.name + " has no field " + name + " (it has " + names + ")");
                }
                if (uint64_t(f->offset) + f->type->size > t.size)
                    throw Error(path + "." + name + " lies outside its " + t.name);
                write(*f->type, at + f->offset, given, path + "." + name);
            }
            return;
        }
        case Type::Kind::Function:
        case Type::Kind::Void:
        case Type::Kind::Unsupported:
            break;
        }
        throw Error(path + ": " + (t.kind == Type::Kind::Unsupported ? t.why : t.name) + " cannot be written");
    }
};

}  // namespace

// memory fills the buffer and returns whether all of it could be read. It is called once for the
// whole value, and not at all for a type of size 0.
Value DebugInfo::read(const Type& type, uint32_t address, const ReadMemory& memory) const
{
    if (type.size > kMaxValueBytes)
        throw Error(type.name + " is " + std::to_string(type.size) + " bytes, more than one read shows");
    // One past the last byte may be 2^32 itself, so a 4-byte value at 0xFFFFFFFC is still
    // accepted.
    if (uint64_t(address) + type.size > uint64_t(UINT32_MAX) + 1) throw Error(hex(address) + ": past the address space");
    std::vector<uint8_t> bytes(type.size);
    if (!bytes.empty() && !memory(address, bytes.data(), bytes.size()))
        throw Error(hex(address) + " + " + std::to_string(bytes.size()) + " bytes is not all memory");
    Reader reader{*this, bytes.data()};
    // Error paths start with the symbol at the address, or with the address in hex where there is
    // none.
    const std::string where = symbolize(address);
    return reader.read(type, 0, where.empty() ? hex(address) : where);
}

void DebugInfo::write(const Type& type, uint32_t address, const Value& value, const ReadMemory& memory,
                      const WriteMemory& out) const
{
    if (type.size > kMaxValueBytes)
        throw Error(type.name + " is " + std::to_string(type.size) + " bytes, more than one write takes");
    if (uint64_t(address) + type.size > uint64_t(UINT32_MAX) + 1) throw Error(hex(address) + ": past the address space");
    std::vector<uint8_t> bytes(type.size);
    // The present bytes are needed even for a write, because a record may be given in part and the
    // whole block is stored at the end. Memory that cannot be read can therefore not be written
    // through here.
    if (!bytes.empty() && !memory(address, bytes.data(), bytes.size()))
        throw Error(hex(address) + " + " + std::to_string(bytes.size()) + " bytes is not all memory");
    Writer writer{*this, bytes.data()};
    const std::string where = symbolize(address);
    writer.write(type, 0, value, where.empty() ? hex(address) : where);
    // Reached only when the entire value was accepted; out gets the block in a single call.
    if (!bytes.empty() && !out(address, bytes.data(), bytes.size()))
        throw Error(hex(address) + " + " + std::to_string(bytes.size()) + " bytes is not all writable memory");
}

}  // namespace debuginfo
