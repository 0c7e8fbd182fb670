/*
 * Counts how often the Thumb code of an image ran in the emulated machine and turns the counts
 * into an lcov tracefile. The constructor decodes the code once into a table sorted by address,
 * ties it to lines and functions, then places probes and registers for events. During a run,
 * blockStarted counts whole blocks and settles the branch that ended the block before, while
 * blockCut and the exception callbacks correct for interrupted flow. Counts per instruction are
 * worked out late, in reached(), and report() folds them into lines, branches and functions.
 * Blocks point into code_ and cuts_ points to blocks, so neither may move once events arrive.
 */
#include "coverage.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>

namespace coverage {

namespace {

// Little-endian halfword at an address of the section, or 0 when it does not lie wholly inside.
// The decoding loop relies on that 0 when it asks for the second halfword of an instruction that
// sits in the section's last two bytes.
uint16_t halfword(const elf::Section& s, uint32_t address)
{
    const size_t at = address - s.address;
    if (at + 2 > s.bytes.size()) return 0;
    return static_cast<uint16_t>(s.bytes[at] | (s.bytes[at + 1] << 8));
}

// ARM mapping symbols: "$t" starts Thumb code, "$d" data (a literal pool), "$a" ARM code.
char mappingKind(const std::string& name)
{
    // Accepts the bare form and one with a dotted suffix: "$t" and "$t.12" both give 't', while
    // "$tx" gives 0 and so counts as an ordinary symbol.
    if (name.size() < 2 || name[0] != '$' || (name.size() > 2 && name[2] != '.')) return 0;
    return name[1] == 't' || name[1] == 'd' || name[1] == 'a' ? name[1] : 0;
}

}  // namespace

// The steps build on each other: code_ must be complete and sorted before anything takes an index
// or pointer into it, and the observer is set last so that no event meets a half-built table.
Coverage::Coverage(sim::Machine& machine, const elf::File& image, bool observe)
    : machine_(machine), observing_(observe), lines_(image)
{
    for (const elf::Symbol& s : image.symbols()) {
        if (s.type != STT_FUNC || s.size == 0) continue;
        // Bit 0 of a Thumb function symbol marks the instruction set and is not part of the
        // address: value 0x101 with size 0x20 covers 0x100 up to 0x120.
        const uint32_t start = s.value & ~1u;
        functions_.push_back({elf::demangled(s.name), start, start + s.size});
    }
    // Several symbols can name one address. The stable sort keeps them in symbol order, so
    // unique() leaves the first of them and the function is reported once.
    std::stable_sort(functions_.begin(), functions_.end(),
                     [](const Function& a, const Function& b) { return a.start < b.start; });
    functions_.erase(std::unique(functions_.begin(), functions_.end(),
                                 [](const Function& a, const Function& b) { return a.start == b.start; }),
                     functions_.end());

    // The Thumb code of each executable section, between its mapping symbols.
    for (size_t index = 0; index < image.sections().size(); ++index) {
        const elf::Section& s = image.sections()[index];
        if ((s.flags & SHF_ALLOC) == 0 || (s.flags & SHF_EXECINSTR) == 0 || s.bytes.empty()) continue;
        std::map<uint32_t, char> marks;
        for (const elf::Symbol& sym : image.symbols())
            if (sym.section == index && sym.type == STT_NOTYPE && mappingKind(sym.name) != 0)
                marks[sym.value] = mappingKind(sym.name);
        // Code ahead of the first mark, or in a section without marks, is taken as Thumb.
        if (marks.empty() || marks.begin()->first > s.address) marks[s.address] = 't';
        for (auto it = marks.begin(); it != marks.end(); ++it) {
            if (it->second != 't') continue;
            // A stretch of code ends at the next mark of whatever kind, and the last one at the
            // section's end, so literal pools are not decoded as instructions.
            const uint32_t end = std::next(it) == marks.end() ? s.address + s.size : std::next(it)->first;
            for (uint32_t a = it->first & ~1u; a + 2 <= end;) {
                Code c{a, decode(a, halfword(s, a), halfword(s, a + 2))};
                // A four-byte instruction with two bytes left before the end would reach into
                // data, so the stretch stops here.
                if (a + c.in.size > end) break;
                code_.push_back(c);
                a += c.in.size;
            }
        }
    }
    // Sections need not come in address order, yet codeAt() searches by halves and report()
    // numbers branches in this order.
    std::sort(code_.begin(), code_.end(), [](const Code& a, const Code& b) { return a.address < b.address; });
    if (!code_.empty()) {
        codeBase_ = code_.front().address;
        // One slot for each halfword from the first instruction to the last: code from 0x100 to
        // 0x120 needs 0x20 / 2 + 1 = 17. The table keeps this size from here on, which keeps
        // pointers to its blocks valid.
        byStart_.resize((code_.back().address - codeBase_) / 2 + 1);
        starts_ = static_cast<uint32_t>(byStart_.size());
    }

    for (size_t i = 0; i < code_.size(); ++i) {
        Code& c = code_[i];
        if (const LineRange* r = lines_.at(c.address)) c.range = static_cast<int32_t>(r - lines_.ranges().data());
        // The candidate is the last function that starts at or before the address. Its end is
        // checked too, since padding between functions belongs to neither.
        auto f = std::upper_bound(functions_.begin(), functions_.end(), c.address,
                                  [](uint32_t a, const Function& fn) { return a < fn.start; });
        if (f != functions_.begin() && c.address < std::prev(f)->end)
            c.function = static_cast<int32_t>(std::prev(f) - functions_.begin());
    }
    // The instructions each IT block makes conditional, probed together.
    for (size_t i = 0; i < code_.size(); ++i) {
        if (code_[i].in.kind != Instruction::Kind::It) continue;
        auto group = std::make_unique<ProbeGroup>();
        group->self = this;
        // -1 marks a halfword where no instruction of the group starts, such as the second half of
        // a four-byte one.
        std::fill(std::begin(group->pass), std::end(group->pass), -1);
        size_t last = i;
        for (size_t k = 1; k <= code_[i].in.itLength && i + k < code_.size(); ++k) {
            Code& c = code_[i + k];
            // The group stops at a gap in the decoded code, since what follows the gap in code_
            // does not follow it in memory.
            if (c.address != code_[i + k - 1].address + code_[i + k - 1].in.size) break;
            if (k == 1) group->first = c.address;
            c.pass = static_cast<int32_t>(passes_.size());
            passes_.push_back(0);
            // An IT block has at most four instructions of up to four bytes, so the last starts at
            // most 12 bytes in, at index 6 of the 8.
            group->pass[(c.address - group->first) / 2] = c.pass;
            last = i + k;
        }
        if (last == i) continue;
        groups_.push_back(std::move(group));
    }
    for (const auto& group : groups_) {
        // The end handed to addProbe is the start of the group's last instruction, not the address
        // behind it. With instructions at offsets 0, 4 and 6 it is first + 6.
        uint32_t end = group->first;
        for (unsigned h = 0; h < 8; ++h)
            if (group->pass[h] >= 0) end = group->first + 2 * h;
        probes_.push_back(machine_.addProbe(group->first, end, &Coverage::probed, group.get()));
    }
    if (observing_) machine_.setObserver(this);
}

Coverage::~Coverage()
{
    // The probes carry raw pointers to the groups, so they are removed here in the body, before
    // the members that own the groups are destroyed.
    if (observing_) machine_.setObserver(nullptr);
    for (uint64_t id : probes_) machine_.removeProbe(id);
}

void Coverage::probed(void* group, uint32_t address)
{
    auto* g = static_cast<ProbeGroup*>(group);
    // An address below the group wraps to a large index and fails the range check, as one beyond
    // it does.
    const uint32_t at = (address - g->first) / 2;
    if (at < 8 && g->pass[at] >= 0) ++g->self->passes_[static_cast<size_t>(g->pass[at])];
}

int32_t Coverage::codeAt(uint32_t address) const
{
    // Exact starts only: an address in the middle of a four-byte instruction gives -1, as does one
    // outside the decoded code.
    auto it = std::lower_bound(code_.begin(), code_.end(), address,
                               [](const Code& c, uint32_t a) { return c.address < a; });
    return it != code_.end() && it->address == address ? static_cast<int32_t>(it - code_.begin()) : -1;
}

Coverage::Block& Coverage::newBlock(uint32_t address, uint32_t instructions)
{
    const uint32_t at = (address - codeBase_) / 2;
    Block* place = nullptr;
    // The first block seen at an address takes its slot. A block of another length at the same
    // start, or one outside the table, goes into the map under address and length together.
    // Rehashing an unordered_map does not move its elements, so current_ and cuts_ may point at
    // these as well.
    if (address >= codeBase_ && at < byStart_.size() && byStart_[at].count == 0) {
        place = &byStart_[at];
    } else {
        auto [it, added] = otherBlocks_.try_emplace((uint64_t{address} << 32) | instructions);
        if (!added) return it->second;
        place = &it->second;
    }
    Block& b = *place;
    {
        b.count = instructions;
        const int32_t first = codeAt(address);
        // The block's instructions as the image's code has them, one after another.
        bool whole = first >= 0 && instructions > 0 && static_cast<size_t>(first) + instructions <= code_.size();
        for (uint32_t k = 1; whole && k < instructions; ++k) {
            const Code& before = code_[static_cast<size_t>(first) + k - 1];
            whole = code_[static_cast<size_t>(first) + k].address == before.address + before.in.size;
        }
        // A block that does not match the decoded code keeps first at -1. Its runs are still
        // counted, but reached() passes over it.
        if (whole) {
            b.first = first;
            const int32_t last = first + static_cast<int32_t>(instructions) - 1;
            const Instruction::Kind kind = code_[static_cast<size_t>(last)].in.kind;
            if (kind == Instruction::Kind::ConditionalBranch || kind == Instruction::Kind::CompareBranch)
                b.branch = &code_[static_cast<size_t>(last)];
        }
    }
    return b;
}

void Coverage::blockStarted(uint32_t address, uint32_t instructions)
{
    // This must come before pending_ is replaced below. If target and fall-through are the same
    // address the branch counts as taken, and a block that starts at neither counts for neither
    // way.
    if (pending_ != nullptr) {
        if (address == pending_->in.target)
            ++pending_->taken;
        else if (address == pending_->address + pending_->in.size)
            ++pending_->notTaken;
    }
    const uint32_t at = (address - codeBase_) / 2;  // wraps far beyond the table below the code
    // The usual case costs one index and one comparison. A different length at this start means
    // another block, which newBlock() finds or makes.
    Block& b = at < starts_ && byStart_[at].count == instructions
                   ? byStart_[at]
                   : newBlock(address, instructions);
    ++b.runs;
    // Set as the block starts, on the assumption that it will run to its end. blockCut() takes it
    // back when it does not.
    pending_ = b.branch;
    current_ = &b;
}

void Coverage::blockCut(uint32_t notRun)
{
    if (current_ != nullptr && notRun > 0 && notRun <= current_->count) {
        // For a block of 6 instructions with 2 not run, the key is (block, 4), and reached() later
        // takes one run off instructions 4 and 5.
        ++cuts_[{current_, current_->count - notRun}];
        pending_ = nullptr;  // the branch at its end did not run
    }
    // Clearing the block means one run can be cut once at most, so the subtraction in reached()
    // cannot go below zero.
    current_ = nullptr;
}

void Coverage::exceptionEntered(unsigned)
{
    // The branch is put aside, or the handler's first block would be read as its outcome. A stack
    // is needed because exceptions nest.
    interrupted_.push_back(pending_);
    pending_ = nullptr;
    current_ = nullptr;
}

void Coverage::exceptionReturned(unsigned)
{
    // The interrupted context gets its branch back, so the next block there settles it. A return
    // without a matching entry leaves no branch open.
    pending_ = interrupted_.empty() ? nullptr : interrupted_.back();
    if (!interrupted_.empty()) interrupted_.pop_back();
    current_ = nullptr;
}

std::vector<uint64_t> Coverage::reached() const
{
    // Builds one count per entry of code_. Every instruction of a block first gets all its runs,
    // then the cut runs are taken off the tail, which keeps the work during emulation to one
    // increment per block.
    std::vector<uint64_t> out(code_.size());
    auto add = [&](const Block& b) {
        if (b.first < 0) return;
        for (uint32_t k = 0; k < b.count; ++k) out[static_cast<size_t>(b.first) + k] += b.runs;
    };
    for (const Block& b : byStart_) add(b);
    for (const auto& [key, b] : otherBlocks_) add(b);
    // A run that stopped after `ran` instructions did not reach the rest.
    for (const auto& [where, times] : cuts_) {
        const auto& [b, ran] = where;
        if (b->first < 0) continue;
        for (uint32_t k = ran; k < b->count; ++k) out[static_cast<size_t>(b->first) + k] -= times;
    }
    return out;
}

Report Coverage::report() const
{
    const std::vector<uint64_t> reach = reached();
    const std::vector<LineRange>& ranges = lines_.ranges();
    std::vector<FileRecord> files(lines_.files().size());
    for (size_t f = 0; f < files.size(); ++f) files[f].path = lines_.files()[f];

    // The most a line's instructions ran, per function; then over functions.
    std::map<std::tuple<uint32_t, uint32_t, int32_t>, uint64_t> most;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> blocksOfLine;
    for (size_t i = 0; i < code_.size(); ++i) {
        const Code& c = code_[i];
        if (c.range < 0) continue;
        const LineRange& r = ranges[static_cast<size_t>(c.range)];
        // Blocks count an IT block's instruction even when its condition fails, so its own probe
        // count is used instead.
        const uint64_t ran = c.pass >= 0 ? passes_[static_cast<size_t>(c.pass)] : reach[i];
        // The lookup creates the entry even for a count of 0, which is how lines that never ran
        // get listed. With counts 5, 5 and 2 in one function and 4 in another, the line ends up at
        // 5 + 4 = 9.
        uint64_t& m = most[{r.file, r.line, c.function}];
        m = std::max(m, ran);
        const bool decides = c.pass >= 0 || c.in.kind == Instruction::Kind::ConditionalBranch ||
                             c.in.kind == Instruction::Kind::CompareBranch;
        if (!decides) continue;
        const uint32_t block = blocksOfLine[{r.file, r.line}]++;
        std::optional<uint64_t> taken, notTaken;
        if (reach[i] > 0) {
            // Reached 10 times with 7 passes gives 7 taken and 3 not taken. The min() keeps the
            // subtraction from wrapping should the probe have counted more than the blocks did.
            taken = c.pass >= 0 ? std::min(passes_[static_cast<size_t>(c.pass)], reach[i]) : c.taken;
            notTaken = c.pass >= 0 ? reach[i] - *taken : c.notTaken;
        }
        files[r.file].branches.push_back({r.line, block, 0, taken});
        files[r.file].branches.push_back({r.line, block, 1, notTaken});
    }
    for (const auto& [key, count] : most) files[std::get<0>(key)].lines[std::get<1>(key)] += count;

    for (const Function& f : functions_) {
        const int32_t i = codeAt(f.start);
        // A function whose start is not a decoded instruction, or has no line, cannot be placed in
        // a file and is left out.
        if (i < 0 || code_[static_cast<size_t>(i)].range < 0) continue;
        const LineRange& r = ranges[static_cast<size_t>(code_[static_cast<size_t>(i)].range)];
        files[r.file].functions.push_back({f.name, r.line, reach[static_cast<size_t>(i)]});
    }
    for (FileRecord& file : files) {
        std::stable_sort(file.functions.begin(), file.functions.end(),
                         [](const FunctionRecord& a, const FunctionRecord& b) { return a.line < b.line; });
        std::stable_sort(file.branches.begin(), file.branches.end(), [](const BranchRecord& a, const BranchRecord& b) {
            return std::tie(a.line, a.block, a.branch) < std::tie(b.line, b.block, b.branch);
        });
    }
    // Dropping and sorting files must wait until here, since the loops above address them by their
    // line table index.
    files.erase(std::remove_if(files.begin(), files.end(), [](const FileRecord& f) { return f.lines.empty(); }),
                files.end());
    std::sort(files.begin(), files.end(), [](const FileRecord& a, const FileRecord& b) { return a.path < b.path; });
    return files;
}

void writeLcov(std::ostream& out, const Report& report, const std::string& testName)
{
    std::string name;
    // "run-1" becomes "run_1". The cast matters because isalnum() is undefined for negative char
    // values.
    for (char c : testName) name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    for (const FileRecord& file : report) {
        out << "TN:" << name << "\nSF:" << file.path << "\n";
        unsigned hit = 0;
        for (const FunctionRecord& f : file.functions) out << "FN:" << f.line << "," << f.name << "\n";
        for (const FunctionRecord& f : file.functions) {
            out << "FNDA:" << f.count << "," << f.name << "\n";
            hit += f.count > 0 ? 1 : 0;
        }
        out << "FNF:" << file.functions.size() << "\nFNH:" << hit << "\n";
        hit = 0;
        for (const BranchRecord& b : file.branches) {
            out << "BRDA:" << b.line << "," << b.block << "," << b.branch << ",";
            // An empty value prints "-" for a branch never reached, which lcov tells apart from a
            // 0 for one reached that did not go this way.
            if (b.taken)
                out << *b.taken << "\n";
            else
                out << "-\n";
            hit += b.taken.value_or(0) > 0 ? 1 : 0;
        }
        out << "BRF:" << file.branches.size() << "\nBRH:" << hit << "\n";
        hit = 0;
        for (const auto& [line, count] : file.lines) {
            out << "DA:" << line << "," << count << "\n";
            hit += count > 0 ? 1 : 0;
        }
        out << "LF:" << file.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
    }
}

void Coverage::write(const std::string& path, const std::string& testName) const
{
    const std::string part = path + ".part";
    {
        // The inner scope closes the stream before the rename. The part file sits beside its
        // target, so a reader of the final path does not see a half-written file.
        std::ofstream out(part, std::ios::trunc);
        writeLcov(out, report(), testName);
        // Buffered output can still fail when it goes to disk, so it is flushed before the
        // stream's state is tested.
        out.flush();
        if (!out) {
            std::remove(part.c_str());
            throw Error(path + ": cannot write the tracefile");
        }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        // The reason is copied first because remove() may overwrite errno.
        const std::string why = std::strerror(errno);
        std::remove(part.c_str());
        throw Error(path + ": " + why);
    }
}

}  // namespace coverage
