// Fatal states: detection, and the report of the CPU state that names them.
#include "machine_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disassembler.h"

namespace sim {

using namespace detail;

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

void Machine::checkStuck()
{
    const uint32_t pc = reg(CpuReg::Pc);
    // The machine's own pages hold no code of the image.
    const uint32_t page = pc & ~(kPage - 1);
    if (isExcReturn(pc) || page == kTrapPage || page == kStubPage) return;
    uint16_t insn = 0;
    if (!tryRead(pc, &insn, 2) || insn != kBranchToSelf) return;
    if (traps_.count(pc) != 0 || pc == kHostReturn) return;
    for (unsigned number : pending_)
        if (deliverable(number)) return;
    if (!active_.empty()) {
        const std::string fn = symbol(pc);
        fatal(Fatal::Kind::StuckInHandler, "stuck in " + (fn.empty() ? std::string("a handler") : fn) + " at " +
                                               hex(pc) + " after " + describeException(active_.back().number) +
                                               (active_.back().cause.empty() ? "" : " (" + active_.back().cause + ")"));
    }
    fatal(Fatal::Kind::StuckInLoop, "thread code branches to itself at " + hex(pc));
}

namespace {

// The halfwords before `back` (a return address, Thumb bit clear) hold a BL
// or a BLX rN: the call that returns there.
uint32_t callSite(const Machine& m, uint32_t back)
{
    uint16_t code[2] = {0, 0};
    if (back >= 2 && m.tryRead(back - 2, &code[1], 2) && (code[1] & 0xFF87) == 0x4780) return back - 2;
    if (back >= 4 && m.tryRead(back - 4, code, 4) && (code[0] & 0xF800) == 0xF000 && (code[1] & 0xD000) == 0xD000)
        return back - 4;
    return 0;
}

// The target of the BL at `site`; 0 for a BLX rN, whose target is a register's.
uint32_t callTarget(const Machine& m, uint32_t site)
{
    uint16_t code[2] = {0, 0};
    if (!m.tryRead(site, code, 4) || (code[0] & 0xF800) != 0xF000 || (code[1] & 0xD000) != 0xD000) return 0;
    const uint32_t s = (code[0] >> 10) & 1, j1 = (code[1] >> 13) & 1, j2 = (code[1] >> 11) & 1;
    const uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
    uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((code[0] & 0x3FFu) << 12) | ((code[1] & 0x7FFu) << 1);
    if (s) imm |= 0xFE000000u;
    return site + 4 + imm;
}

}  // namespace

void Machine::fatal(Fatal::Kind kind, const std::string& what, uint32_t address)
{
    if (kind == Fatal::Kind::NullCall) {
        // The call ran (the fetch at 0 is what failed): the state is put
        // back to the call, but for LR, which the call set.
        const uint32_t site = callSite(*this, reg(CpuReg::Lr) & ~1u);
        if (site != 0 && !inHook_) {
            if (executed_ > 0) --executed_;
            setReg(CpuReg::Xpsr, reg(CpuReg::Xpsr) | kThumb);
            setPc(site);
        }
    }
    const Registers r = registers();
    const uint32_t pc = r.pc;
    const std::string fn = symbol(pc);
    std::string report = what + "\n  pc=" + hex(pc);
    if (!fn.empty()) report += " in " + fn;
    if (!active_.empty()) report += ", handling " + describeException(active_.back().number);
    report += ", virtual time " + std::to_string(now() / 1000) + " us, " + std::to_string(executed_) +
              " instructions run\n" + describeInstruction(pc) + describeRegisters();
    report += describeCalls(r);
    if (!active_.empty()) {
        // The code that the innermost exception interrupted, from its frame.
        uint32_t f[8];
        if (tryRead(active_.back().frame, f, sizeof f)) {
            const std::string at = symbol(f[6]);
            report += "\ninterrupted at pc=" + hex(f[6]) + (at.empty() ? "" : " in " + at) + "  lr=" + hex(f[5]) +
                      "  r0=" + hex(f[0]) + "  r1=" + hex(f[1]) + "  r2=" + hex(f[2]) + "  r3=" + hex(f[3]) +
                      "  r12=" + hex(f[4]) + "  xpsr=" + hex(f[7]);
            const std::string insn = describeInstruction(f[6]);
            if (!insn.empty()) report += "\n" + insn.substr(0, insn.size() - 1);
        }
    }
    const FaultStatus& fs = faultStatus_;
    if (fs.cfsr != 0 || fs.hfsr != 0) {
        report += "\nfault status: CFSR=" + hex(fs.cfsr) + "  HFSR=" + hex(fs.hfsr);
        if (fs.cfsr & (1u << 7)) report += "  MMFAR=" + hex(fs.mmfar);
        if (fs.cfsr & (1u << 15)) report += "  BFAR=" + hex(fs.bfar);
        report += ": " + describeFaultStatus(fs);
    }
    throw Fatal(kind, report, pc, address, fn);
}

// "  at 0x60000F58: str r3, [r2, #4]  in Timer11OnExecute, frames/_frame1.cpp:139\n"; only what is known.
std::string Machine::describeInstruction(uint32_t pc) const
{
    uint8_t code[4];
    std::string text;
    if (tryRead(pc, code, 4) || tryRead(pc, code, 2))
        text = disasm::thumb(code, isWide(static_cast<uint16_t>(code[0] | code[1] << 8)) ? 4 : 2, pc);
    const std::string fn = symbol(pc);
    const std::string line = sourceLines_ ? sourceLines_(pc) : "";
    if (text.empty() && fn.empty() && line.empty()) return "";
    std::string s = "  at " + hex(pc) + (text.empty() ? "" : ": " + text);
    if (!fn.empty() || !line.empty()) s += "  in " + fn + (fn.empty() || line.empty() ? "" : ", ") + line;
    return s + "\n";
}

// The function at the PC and the calls up the stack, as far as they show:
// LR where it holds a return address into another function (a leaf, or a
// call's first instructions), then the words on the stack that are return
// addresses, from SP up, and the code that each exception frame met there
// interrupted. A word counts when it follows a BL of the function
// reached so far (or a BLX rN, whose target does not show): a return
// address left on the stack by a call that has returned is passed over. A
// tail call ends what can be found.
std::string Machine::describeCalls(const Registers& r) const
{
    const auto place = [this](uint32_t address) {
        const std::string fn = symbol(address);
        const std::string line = sourceLines_ ? sourceLines_(address) : "";
        return (fn.empty() ? hex(address) : fn) + (line.empty() ? "" : " (" + line + ")");
    };
    std::string callee = symbol(r.pc);
    struct Call {
        uint32_t site;
        unsigned exception;  // the call is the code that this exception interrupted, 0 for a call
    };
    std::vector<Call> calls;
    // The call that returns to `word`, where it is a call of `callee`; 0 if none.
    const auto callOf = [this, &callee](uint32_t word) -> uint32_t {
        if ((word & 1) == 0 || !executable(word) || symbol(word & ~1u).empty()) return 0;
        const uint32_t site = callSite(*this, word & ~1u);
        if (site == 0) return 0;
        const uint32_t target = callTarget(*this, site);
        return target == 0 || symbol(target) == callee ? site : 0;
    };
    const auto take = [this, &calls, &callee](uint32_t site, unsigned exception) {
        calls.push_back({site, exception});
        callee = symbol(site);
    };
    if (const uint32_t site = callOf(r.lr); site != 0 && symbol(site) != callee) take(site, 0);
    const HostMemory* stack = hostRegion(r.sp & ~3u, 4);
    constexpr unsigned kWords = 1024, kCalls = 12;
    if (stack != nullptr && !callee.empty()) {
        uint32_t at = r.sp & ~3u;
        for (unsigned i = 0; i < kWords && calls.size() < kCalls && at - stack->base + 4 <= stack->size; ++i, at += 4) {
            // An exception's frame: the code it interrupted, and on from there.
            const auto frame = std::find_if(active_.begin(), active_.end(),
                                            [at](const ActiveException& e) { return e.frame == at; });
            uint32_t f[8];
            if (frame != active_.end() && at - stack->base + sizeof f <= stack->size) {
                std::memcpy(f, stack->bytes + (at - stack->base), sizeof f);
                take(f[6] & ~1u, frame->number);
                if (const uint32_t site = callOf(f[5]); site != 0 && symbol(site) != callee) take(site, 0);
                at += sizeof f - 4;
                i += 7;
                continue;
            }
            uint32_t word = 0;
            std::memcpy(&word, stack->bytes + (at - stack->base), 4);
            if (const uint32_t site = callOf(word)) take(site, 0);
        }
    }
    if (symbol(r.pc).empty() && calls.empty()) return "";
    std::string s = "\ncalls: " + place(r.pc);
    for (const Call& c : calls)
        s += (c.exception == 0 ? "\n  called from " : "\n  interrupted by " + describeException(c.exception) + " at ") +
             hex(c.site) + " in " + place(c.site);
    return s;
}

std::string Machine::describeRegisters() const
{
    const Registers r = registers();
    std::string s;
    for (int i = 0; i < 13; ++i) {
        s += (i < 10 ? " r" : "r") + std::to_string(i) + "=" + hex(r.r[i]) + ((i % 4 == 3) ? "\n" : "  ");
    }
    s += "  sp=" + hex(r.sp) + "  lr=" + hex(r.lr) + "  pc=" + hex(r.pc) + "\nxpsr=" + hex(r.xpsr);
    const std::string lrName = symbol(r.lr);
    if (!lrName.empty()) s += "  (lr in " + lrName + ")";
    return s;
}

std::string Machine::nullCallReport() const
{
    std::string s = "call through a null slot (branch to address 0)";
    const uint32_t back = reg(CpuReg::Lr) & ~1u;
    uint16_t before = 0;
    if (back < 4 || !tryRead(back - 2, &before, 2)) return s;
    // blx rN is 16 bits; a bl (to a veneer that jumps through a null word) 32.
    const uint32_t site = (before & 0xFF87) == 0x4780 ? back - 2 : back - 4;
    const std::string in = symbol(site);
    return s + " from " + hex(site) + (in.empty() ? "" : " in " + in);
}

std::string Machine::symbol(uint32_t address) const { return symbolizer_ ? symbolizer_(address) : ""; }

// A failed peripheral model, or an access that the engine refused, as the
// callbacks and the engine's error saw it.
void Machine::failOnSliceError(int ucError)
{
    const auto err = static_cast<uc_err>(ucError);
    if (!calloutError_.empty()) fatal(Fatal::Kind::Peripheral, calloutError_);
    if (memoryFault_ || err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
        err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT ||
        err == UC_ERR_FETCH_PROT) {
        // Where no hook saw it (a fetch inside plain RAM), the error says what it was.
        int type = memoryFault_ ? memoryFaultType_ : -1;
        if (!memoryFault_ && err == UC_ERR_FETCH_PROT) type = UC_MEM_FETCH_PROT;
        const uint32_t address = memoryFault_ ? memoryFaultAddress_ : reg(CpuReg::Pc);
        const char* what = "access";
        bool prot = false;
        switch (type) {
        case UC_MEM_READ_UNMAPPED: what = "read"; break;
        case UC_MEM_WRITE_UNMAPPED: what = "write"; break;
        case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch"; break;
        case UC_MEM_READ_PROT: what = "read"; prot = true; break;
        case UC_MEM_WRITE_PROT: what = "write"; prot = true; break;
        case UC_MEM_FETCH_PROT: what = "instruction fetch"; prot = true; break;
        default: break;
        }
        if (type == UC_MEM_FETCH_UNMAPPED && address == 0) fatal(Fatal::Kind::NullCall, nullCallReport());
        // On the chip each of these is a bus fault, escalated to HardFault.
        if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
            faultStatus_.cfsr |= 1u << 8;  // IBUSERR
        } else {
            faultStatus_.cfsr |= (1u << 9) | (1u << 15);  // PRECISERR, BFARVALID
            faultStatus_.bfar = address;
        }
        faultStatus_.hfsr |= 1u << 30;  // FORCED
        if (prot)
            fatal(Fatal::Kind::ProtectedAccess,
                 std::string(what) + " at " + hex(address) + " not allowed there (read-only or data memory)", address);
        fatal(Fatal::Kind::UnmappedAccess, std::string(what) + " at " + hex(address) + " outside mapped memory",
             address);
    }
}

}  // namespace sim
