// Counting executed instructions: per translated block, settled where a block
// stops early, or per instruction.
#include "alignment.h"
#include "machine_internal.h"

#include <vector>

namespace sim {

using namespace detail;

namespace {

// Halfwords of target code; a block never crosses a page, so a page's worth is enough.
std::vector<uint16_t> codeAt(const Machine& m, uint32_t address, uint32_t bytes)
{
    std::vector<uint16_t> halfwords((bytes + 1) / 2);
    if (bytes == 0 || !m.tryRead(address, halfwords.data(), halfwords.size() * 2)) halfwords.clear();
    return halfwords;
}

// fn(halfwords, count) on the code, read into a buffer on the stack where it
// fits (no allocation on the way of every block stopped short).
template <class Fn>
auto withCode(const Machine& m, uint32_t address, uint32_t bytes, Fn fn)
{
    const size_t n = (bytes + 1) / 2;
    if (n <= kPage / 2) {
        uint16_t code[kPage / 2];
        return fn(code, n == 0 || !m.tryRead(address, code, n * 2) ? 0 : n);
    }
    const std::vector<uint16_t> code = codeAt(m, address, bytes);
    return fn(code.data(), code.size());
}

}  // namespace

void Machine::setCounting(Counting mode)
{
    if (mode == counting_ && mode == countingAsked_) return;
    useCountHook(mode);
    // Translated code carries the hooks that were there when it was made.
    forgetTranslations();
}

void Machine::useCountHook(Counting mode)
{
    countingAsked_ = mode;
    if (alignTrap_) mode = Counting::PerInstruction;
    if (mode == counting_) return;
    // Per instruction, the count hook checks alignment itself: a hook at
    // each site would cost every instruction a look at it.
    // Tails stop only a count per block.
    while (!tails_.empty()) dropTail(tails_.size() - 1);
    if (mode == Counting::PerInstruction) {
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(Hooks::code), this, 1, 0), "code hook");
        countHook_ = hook;
        hookAlignmentSites(false);
    } else {
        uc_hook_del(uc_, countHook_);
        countHook_ = 0;
        hookAlignmentSites(true);
    }
    counting_ = mode;
    plainBlocks_ = counting_ == Counting::PerBlock;
}

uint32_t Machine::blockInstructions(uint32_t address, uint32_t bytes)
{
    BlockLength& known = blockLengths_[blockSlot(address)];
    if (known.address == address && known.bytes == bytes) return known.count;
    known = {address, bytes, instructionsBetween(address, address + bytes)};
    return known.count;
}

uint32_t Machine::instructionsBetween(uint32_t from, uint32_t to) const
{
    return withCode(*this, from, to - from, [](const uint16_t* code, size_t n) {
        uint32_t count = 0;
        for (size_t i = 0; i < n; i += isWide(code[i]) ? 2 : 1) ++count;
        return count;
    });
}

uint32_t Machine::addressAfter(uint32_t from, uint32_t bytes, uint32_t count) const
{
    return withCode(*this, from, bytes, [from, count](const uint16_t* code, size_t n) {
        size_t i = 0;
        for (uint32_t k = 0; k < count && i < n; ++k) i += isWide(code[i]) ? 2 : 1;
        return from + static_cast<uint32_t>(2 * i);
    });
}

void Machine::onBlock(uint32_t address, uint32_t bytes)
{
    if (blockOpen_) executed_ = blockBase_ + blockCount_;  // the block before ran to its end
    blockOpen_ = false;
    const uint32_t page = address & ~(kPage - 1);
    if (page == kStubPage) return;  // the machine's own code runs uncounted
    if (page == kTrapPage) {
        if (address == kHostReturn && idleLoop_ != nullptr && continueIdleLoop()) return;
        serveInEngine(address);
        return;
    }
    if (alignTrapChanged_ || page == kExcReturnPage || executed_ >= limit_) {
        if (alignTrapChanged_) applyUnalignedTrap();
        stopBefore(address);
        return;
    }
    const BlockLength& known = blockLengths_[blockSlot(address)];
    const bool seen = known.address == address && known.bytes == bytes;
    AlignmentHook* atStart = seen ? known.atStart : nullptr;
    if (!seen && noteAlignmentSites(address, bytes, &atStart)) {
        // First seen, with an instruction that may fault unaligned: it runs
        // again, translated with the check before that instruction.
        uc_ctl_remove_cache(uc_, address, address + bytes);
        stopBefore(address);
        return;
    }
    const uint32_t count = blockInstructions(address, bytes);
    blockLengths_[blockSlot(address)].atStart = atStart;
    if (atStart != nullptr && counting_ == Counting::PerBlock && !alignedAtStart(*atStart)) {
        // Unaligned: the hook that the site gets checks it exactly (an IT
        // condition may skip it, an instruction before it fault first), in
        // the block translated again.
        hookStartSite(*atStart);
        stopBefore(address);
        return;
    }
    if (counting_ == Counting::PerBlock && executed_ + count > limit_ &&
        !tailCovers(address, bytes, limit_ - executed_)) {
        // The limit falls inside: the block runs again, up to it.
        tailWanted_ = true;
        tailBlock_ = address;
        tailBlockBytes_ = bytes;
        stopBefore(address);
        return;
    }
    blockOpen_ = true;
    blockAddress_ = address;
    blockBytes_ = bytes;
    blockCount_ = count;
    blockBase_ = executed_;
    if (counting_ == Counting::PerBlock) {
        executed_ += count;
    } else {
        blockCode_ = codeAt(*this, address, bytes);
        cursorAddress_ = address;
        cursorIndex_ = 0;
    }
    if (observer_ != nullptr) observer_->blockStarted(address, count);
}

// Per instruction: the count before `address`, walking on from the last one
// hooked (instructions whose IT condition fails are not hooked, but count).
void Machine::onInstruction(uint32_t address)
{
    const uint32_t page = address & ~(kPage - 1);
    if (page == kStubPage) return;
    if (address == returningTrap_) {
        returningTrap_ = 0;
        return;
    }
    if (page == kTrapPage || page == kExcReturnPage || !blockOpen_) {
        uc_emu_stop(uc_);
        return;
    }
    while (cursorAddress_ < address) {
        const size_t i = (cursorAddress_ - blockAddress_) / 2;
        cursorAddress_ += i < blockCode_.size() && isWide(blockCode_[i]) ? 4 : 2;
        ++cursorIndex_;
    }
    const uint64_t before = blockBase_ + cursorIndex_;
    if (before >= limit_) {
        executed_ = before;
        uc_emu_stop(uc_);
        return;
    }
    const size_t i = (address - blockAddress_) / 2;
    if (i < blockCode_.size() && mayNeedAlignment(blockCode_[i], alignTrap_)) {
        const uint16_t second = i + 1 < blockCode_.size() ? blockCode_[i + 1] : 0;
        if (const auto at = unalignedAccess(address, blockCode_[i], second)) {
            executed_ = before;
            stopUnaligned(*at);
            return;
        }
    }
    executed_ = before + 1;
}

// A tail's hooked instruction: the engine stops before it when the limit
// is reached there (counted in the block open, which may be another one
// over the same code), or when the tail has passed too often.
void Machine::onTail(Tail& tail, uint32_t address)
{
    if (!blockOpen_ || address - blockAddress_ >= blockBytes_) return;
    if (blockBase_ + instructionsBetween(blockAddress_, address) >= limit_) {
        uc_emu_stop(uc_);
    } else if (++tail.passes > kTailPasses) {
        tailsWorn_ = true;
        uc_emu_stop(uc_);
    }
}

// A stop from a block hook leaves the engine's PC where it was last written,
// which may be an instruction of the block before: the run loop puts it right.
void Machine::stopBefore(uint32_t address)
{
    stoppedBefore_ = address;
    uc_emu_stop(uc_);
}

bool Machine::tailCovers(uint32_t address, uint32_t bytes, uint64_t count) const
{
    if (tails_.empty()) return false;
    const uint32_t at = addressAfter(address, bytes, static_cast<uint32_t>(count));
    for (const auto& tail : tails_)
        if (at >= tail->begin && at < tail->end) return true;
    return false;
}

void Machine::prepareTail()
{
    tailWanted_ = false;
    if (tails_.size() >= kTails) dropTail(0);
    // Any instruction from the second on: one whose IT condition fails is
    // not hooked, and the first never holds the limit (the block would not
    // have started).
    const uint32_t end = tailBlock_ + tailBlockBytes_;
    uint32_t begin = addressAfter(tailBlock_, tailBlockBytes_, 1);
    if (begin >= end) begin = tailBlock_;
    auto tail = std::make_unique<Tail>(Tail{this, begin, end, 0, 0});
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(Hooks::tail), tail.get(), begin, end - 1),
          "tail hook");
    tail->hook = hook;
    tails_.push_back(std::move(tail));
    // Every translation over these instructions is made again with the hook.
    uc_ctl_remove_cache(uc_, begin, end);
}

void Machine::dropTail(size_t index)
{
    const Tail& tail = *tails_[index];
    uc_hook_del(uc_, tail.hook);
    uc_ctl_remove_cache(uc_, tail.begin, tail.end);
    tails_.erase(tails_.begin() + static_cast<ptrdiff_t>(index));
}

void Machine::dropWornTails()
{
    if (!tailsWorn_) return;
    tailsWorn_ = false;
    for (size_t i = tails_.size(); i > 0; --i)
        if (tails_[i - 1]->passes > kTailPasses) dropTail(i - 1);
}

// Where the engine stopped inside a block: the instructions before the PC
// ran. The one at the PC did not, whether it was kept from running (a
// breakpoint, the limit) or raised the stop (`raised`: a fault, an access
// outside memory, an undefined instruction), which the core takes with the
// PC at the instruction, before it completes. (An SVC, which completes, ends
// its block: the PC is past it.)
void Machine::settleBlock(bool raised)
{
    (void)raised;
    if (!blockOpen_) return;
    blockOpen_ = false;
    uint64_t ran = blockCount_;
    uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (pc >= blockAddress_ && pc < blockAddress_ + blockBytes_) ran = instructionsBetween(blockAddress_, pc);
    executed_ = blockBase_ + ran;
    if (observer_ != nullptr && ran < blockCount_) observer_->blockCut(static_cast<uint32_t>(blockCount_ - ran));
}

uint64_t Machine::step(uint64_t count)
{
    const uint64_t start = executed_;
    runToHostReturnWithin(std::min(stepEnd_, executed_ + count));
    return executed_ - start;
}

}  // namespace sim
