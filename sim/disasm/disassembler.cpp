// LLVM's C interface to its MC disassembler, for the ARM target only.
#include "disassembler.h"

#include <llvm-c/Disassembler.h>
#include <llvm-c/Target.h>

#include <mutex>

extern "C" {
void LLVMInitializeARMTargetInfo();
void LLVMInitializeARMTargetMC();
void LLVMInitializeARMDisassembler();
}

namespace disasm {

namespace {

struct Context {
    std::mutex lock;  // an LLVM disassembler context is not safe to share
    LLVMDisasmContextRef ref = nullptr;
    Context()
    {
        LLVMInitializeARMTargetInfo();
        LLVMInitializeARMTargetMC();
        LLVMInitializeARMDisassembler();
        ref = LLVMCreateDisasmCPUFeatures("thumbv7m-none-eabi", "cortex-m3", "", nullptr, 0, nullptr, nullptr);
        // Immediates in hex, as the rest of a report writes numbers.
        if (ref != nullptr) LLVMSetDisasmOptions(ref, LLVMDisassembler_Option_PrintImmHex);
    }
    ~Context()
    {
        if (ref != nullptr) LLVMDisasmDispose(ref);
    }
};

Context& context()
{
    static Context c;
    return c;
}

}  // namespace

std::string thumb(const uint8_t* bytes, size_t size, uint32_t address, unsigned* length)
{
    if (length != nullptr) *length = 0;
    if (bytes == nullptr || size == 0) return "";
    Context& c = context();
    const std::lock_guard<std::mutex> hold(c.lock);
    if (c.ref == nullptr) return "";
    char text[160];
    const size_t used =
        LLVMDisasmInstruction(c.ref, const_cast<uint8_t*>(bytes), size, address, text, sizeof text);
    if (used == 0) return "";
    if (length != nullptr) *length = static_cast<unsigned>(used);
    // "\tldr\tr3, [r2, #4]" -> "ldr r3, [r2, #4]"
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const char ch = *p == '\t' ? ' ' : *p;
        if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(ch);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace disasm
