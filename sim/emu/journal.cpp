// The journal of a run's inputs: kept, written to a record file, replayed.
#include "journal.h"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "panel.h"

namespace sim {

namespace {

// Compared byte for byte at the start of a file, all eight characters and no terminating zero,
// before anything else in it is read.
constexpr char kMagic[8] = {'P', 'A', 'N', 'E', 'L', 'R', 'E', 'C'};
constexpr uint64_t kCheckpointNs = kNsPerSecond;
// Beyond any record of a day's run, short of what a damaged length could
// make a reader allocate.
constexpr uint64_t kMostRecord = uint64_t(4) << 30;
// Compared with an entry's length before its data is read or its checksum computed. A length above
// 67108864 marks the entry as damaged.
constexpr uint32_t kMostEntry = 64u << 20;
// Kind, time, instruction count and length make 21 bytes. A checkpoint, with 8 bytes of data and
// the CRC behind them, thus takes 21 + 8 + 4 = 33 bytes in the file.
constexpr size_t kEntryHead = 1 + 8 + 8 + 4;

std::vector<uint8_t> pack(std::span<const uint8_t> bytes)
{
    // compressBound gives the worst case, so the buffer holds even bytes that do not shrink.
    // compress2 then sets length to what it used, and the resize drops the rest.
    uLongf length = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> out(length);
    if (compress2(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK)
        throw Error("cannot pack the panel's state");
    out.resize(length);
    return out;
}

std::vector<uint8_t> unpack(std::span<const uint8_t> packed, uint32_t length, const std::string& what)
{
    std::vector<uint8_t> out(length);
    uLongf got = length;
    // zlib reports a stream that needs more than length bytes as an error, but one that ends early
    // as a success. The comparison with got catches the second.
    if (uncompress(out.data(), &got, packed.data(), static_cast<uLong>(packed.size())) != Z_OK || got != length)
        throw Error(what + ": damaged: its packed state does not unpack");
    return out;
}

// The unpacked size goes before the packed one because unpackedSnapshot needs it to size its
// buffer. The two functions must keep the same order of fields. The start in a record's header and
// the data of a Restore entry both have this form.
void packedSnapshot(StateWriter& out, const Snapshot& s)
{
    out.u64(s.imageHash());
    out.u64(s.timeNs());
    out.u64(s.instructions());
    const std::vector<uint8_t> packed = pack(s.state());
    out.u32(static_cast<uint32_t>(s.state().size()));
    out.u32(static_cast<uint32_t>(packed.size()));
    out.bytes(packed);
}

Snapshot unpackedSnapshot(StateReader& in)
{
    const uint64_t image = in.u64();
    const uint64_t time = in.u64();
    const uint64_t instructions = in.u64();
    const uint32_t length = in.u32();
    // Checked before unpack allocates that many bytes: an empty state and one above 268435456
    // bytes are refused.
    if (length == 0 || length > (256u << 20)) in.fail("a state of " + std::to_string(length) + " bytes");
    const uint32_t packedLength = in.u32();
    const auto packed = in.bytes(packedLength);
    return Snapshot::of(image, time, instructions, unpack(packed, length, in.what()));
}

// A u32 length and then the bytes, which getBytes reads back. write() relies on this layout too:
// it gives an entry its length and data.
void putBytes(StateWriter& out, std::span<const uint8_t> b)
{
    out.u32(static_cast<uint32_t>(b.size()));
    out.bytes(b);
}

std::vector<uint8_t> getBytes(StateReader& in)
{
    const size_t n = in.count(1);
    const auto b = in.bytes(n);
    return {b.begin(), b.end()};
}

// Six decimals, so times less than a microsecond apart can look alike in a message: 1500000000
// gives "1.500000 s". For display only; the checks compare the nanoseconds.
std::string seconds(uint64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(ns) / 1e9);
    return text;
}

// The bytes 01 and AB give "01 AB", an empty request "nothing". The four characters of h are just
// enough for a space, two digits and the terminating zero.
std::string hexBytes(const std::vector<uint8_t>& b)
{
    std::string s;
    char h[4];
    for (uint8_t v : b) {
        std::snprintf(h, sizeof h, s.empty() ? "%02X" : " %02X", v);
        s += h;
    }
    return s.empty() ? "nothing" : s;
}

}  // namespace

const char* nameOf(JournalEntry::Kind kind)
{
    using K = JournalEntry::Kind;
    switch (kind) {
    case K::SerialOpen: return "serial open";
    case K::Exchange: return "serial exchange";
    case K::Touch: return "touch";
    case K::Write: return "memory write";
    case K::Register: return "register write";
    case K::Restore: return "restore";
    case K::Call: return "call";
    case K::Checkpoint: return "checkpoint";
    case K::End: return "end";
    }
    // Reached only by a value outside the enumeration, since each kind has its case above.
    return "entry";
}

namespace {

// Four lanes of a multiply-and-shift mix, so that the multiplies of
// neighbouring words overlap: a checkpoint hashes some 300 KiB.
class Hasher {
public:
    // Whole blocks of 32 bytes go to the four lanes, remaining words of 8 to lane 0, the last
    // bytes to lane 1. For 43 bytes that is one block, one word and 3 bytes. Checkpoints in record
    // files hold the result, so a change to the mixing makes older records diverge at their first
    // checkpoint.
    void add(const void* data, size_t length)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        size_t i = 0;
        for (; i + 32 <= length; i += 32)
            for (int k = 0; k < 4; ++k) mix(lanes_[k], word(p + i + 8 * size_t(k)));
        for (; i + 8 <= length; i += 8) mix(lanes_[0], word(p + i));
        // Starts from the length, so the size of each add() counts even when no bytes are left
        // over. Adding the same data in other pieces therefore gives another hash.
        uint64_t tail = length;
        for (; i < length; ++i) tail = tail << 8 | p[i];
        mix(lanes_[1], tail);
    }
    // Folds the lanes in their order without changing them.
    uint64_t value() const
    {
        uint64_t h = 0x243F6A8885A308D3ull;
        for (uint64_t lane : lanes_) mix(h, lane);
        return h;
    }

private:
    // memcpy because p need not be aligned for a 64-bit load. The word is in the host's byte
    // order.
    static uint64_t word(const uint8_t* p)
    {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    // The product carries changes only towards the high bits; the shift brings them back down, so
    // that the next word meets them in the low bits too.
    static void mix(uint64_t& h, uint64_t w)
    {
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    // The lanes start from different values, so equal words in two lanes do not leave them equal.
    uint64_t lanes_[4] = {1, 2, 3, 4};
};

}  // namespace

// The order and extent of what is added here is part of what a checkpoint means: a recording and
// its replay must add the same things in the same order to agree.
uint64_t stateHash(Panel& panel)
{
    Machine& m = panel.machine();
    Hasher h;
    const Registers r = m.registers();
    // The raw bytes of the struct are hashed, so the layout of Registers enters into the hash.
    h.add(&r, sizeof r);
    const uint64_t counts[] = {m.now(), m.instructions(), m.ticks()};
    h.add(counts, sizeof counts);
    // One buffer, as large as the larger of the two regions, serves both in turn and is kept
    // between calls, so that a checkpoint does not allocate it anew. Each region is hashed before
    // the next read overwrites it.
    static thread_local std::vector<uint8_t> memory(std::max(kDataSize, kMainStackSize));
    m.read(kDataBase, memory.data(), kDataSize);
    h.add(memory.data(), kDataSize);
    m.read(kMainStackTop - kMainStackSize, memory.data(), kMainStackSize);
    h.add(memory.data(), kMainStackSize);
    const std::vector<uint16_t>& pixels = panel.screen().pixels();
    h.add(pixels.data(), pixels.size() * sizeof(uint16_t));
    return h.value();
}

// ---- record files ------------------------------------------------------------

Record Record::load(const std::string& path)
{
    // Does not return: it throws. Its return type only lets the callers below write "return
    // fail(...)".
    const auto fail = [&](const std::string& why) -> Record { throw Error(path + ": " + why); };
    struct stat st {};
    // The kind and size of the file are settled before it is opened, because all of it is read
    // into memory below.
    if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMostRecord) return fail("larger than any record (" + std::to_string(st.st_size) + " bytes)");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string("cannot open: ") + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return fail("not a panel record");
    Record r;
    size_t at = 0;
    try {
        StateReader head(bytes, "its header");
        head.bytes(sizeof kMagic);
        const uint32_t version = head.u32();
        // A newer format may lay out its header differently, so the version is judged before
        // anything behind it is read.
        if (version > kFormatVersion)
            return fail("written in record format " + std::to_string(version) + ", newer than this program's (" +
                        std::to_string(kFormatVersion) + ")");
        if (version == 0) return fail("record format 0 is no format");
        const uint32_t length = head.u32();
        const auto body = head.bytes(length);
        const uint32_t crc = head.u32();
        // The checksum comes before the fields, so that a damaged header is reported as such and
        // not as some odd value in it.
        if (crc != crc32(body)) return fail("damaged: its header does not match its checksum");
        StateReader b(body, "its header");
        r.imageHash = b.u64();
        b.u64();  // the start's time and count, as the snapshot holds them
        b.u64();
        r.options = b.string();
        r.start = unpackedSnapshot(b);
        b.finish();
        if (r.start.imageHash() != r.imageHash) return fail("damaged: its start is of another image than its header");
        // What the reader has consumed is where the entries begin: 8 bytes of magic, 4 of version,
        // 4 of length, the header and 4 of CRC. A header of 1000 bytes puts the first entry at
        // byte 1020.
        at = bytes.size() - head.left();
    } catch (const StateError& e) {
        return fail(std::string("damaged or cut short: ") + e.what());
    }
    // Entries carry no marker to search for, so after a bad one the next cannot be found, and
    // reading stops there. The entries already taken stay in the record.
    while (at < bytes.size()) {
        const size_t index = r.entries.size();
        const auto cut = [&](const std::string& why) {
            r.warning = "the record " + why + " after entry " + std::to_string(index) + " (byte " +
                        std::to_string(at) + "): replayed up to there";
        };
        if (bytes.size() - at < kEntryHead) {
            cut("ends in a part of an entry");
            break;
        }
        StateReader e(std::span<const uint8_t>(bytes).subspan(at), "entry");
        JournalEntry entry;
        const uint8_t kind = e.u8();
        entry.timeNs = e.u64();
        entry.instructions = e.u64();
        const uint32_t length = e.u32();
        // The kind and the length are judged before the checksum, because the length says where
        // the checksum is.
        if (kind < 1 || kind > uint8_t(JournalEntry::Kind::End) || length > kMostEntry) {
            cut("is damaged");
            break;
        }
        // The 4 is for the CRC behind the data. The sum is made in 64 bits so that it cannot wrap.
        if (e.left() < uint64_t(length) + 4) {
            cut("ends in a part of an entry");
            break;
        }
        const auto data = e.bytes(length);
        const uint32_t crc = e.u32();
        // The checksum covers the head as well as the data, so a changed time or instruction count
        // is found too.
        if (crc != crc32(std::span<const uint8_t>(bytes).subspan(at, kEntryHead + length))) {
            cut("is damaged");
            break;
        }
        entry.kind = static_cast<JournalEntry::Kind>(kind);
        entry.data.assign(data.begin(), data.end());
        r.entries.push_back(std::move(entry));
        at += kEntryHead + length + 4;
    }
    return r;
}

// ---- the journal -------------------------------------------------------------

Journal::Journal(Panel& panel, RunControl& control, Touch touch)
    : panel_(panel), control_(control), touch_(std::move(touch))
{
    // From here on the control calls sliceEnded and stateChanged, and the panel can reach the
    // journal. Both are used again in the destructor and so must outlive it.
    control_.addListener(*this);
    panel_.setJournal(this);
}

// The scheduled callbacks hold a pointer to this journal, so they are cancelled before it goes.
Journal::~Journal()
{
    cancelEvents();
    panel_.setJournal(nullptr);
    control_.removeListener(*this);
    if (file_ != nullptr) std::fclose(file_);
}

void Journal::say(const std::string& line) const
{
    if (panel_.log()) panel_.log()(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

// An id of 0 means that no event is armed. A callback already posted to control_ is not withdrawn
// here; those look at the journal's state again when they run.
void Journal::cancelEvents()
{
    Machine& m = panel_.machine();
    if (nextEvent_ != 0) m.cancel(nextEvent_);
    if (checkpointEvent_ != 0) m.cancel(checkpointEvent_);
    nextEvent_ = checkpointEvent_ = 0;
}

// The header is built whole in memory before the file is opened, so a snapshot or packing that
// throws leaves an existing file at path as it was.
void Journal::recordTo(const std::string& path, const std::string& options)
{
    const Snapshot start = panel_.snapshot();
    std::vector<uint8_t> body;
    StateWriter b(body);
    b.u64(panel_.imageHash());
    b.u64(start.timeNs());
    b.u64(start.instructions());
    b.string(options);
    packedSnapshot(b, start);
    std::vector<uint8_t> head(kMagic, kMagic + sizeof kMagic);
    StateWriter h(head);
    h.u32(Record::kFormatVersion);
    h.u32(static_cast<uint32_t>(body.size()));
    h.bytes(body);
    h.u32(crc32(body));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw Error(path + ": cannot write the record: " + std::strerror(errno));
    if (std::fwrite(head.data(), 1, head.size(), f) != head.size() || std::fflush(f) != 0) {
        // Kept aside because fclose may change errno.
        const int why = errno;
        std::fclose(f);
        throw Error(path + ": cannot write the record: " + std::strerror(why));
    }
    // Set only once the header is in the file: a non-null file_ is what makes write() and
    // armCheckpoint() act, so a failed start leaves nothing recording.
    file_ = f;
    path_ = path;
    written_ = head.size();
    nextCheckpointNs_ = panel_.machine().now() + kCheckpointNs;
    armCheckpoint();
}

// A failure to write ends the record but not the run: file_ becomes null, and later calls return
// at once.
void Journal::write(const JournalEntry& entry)
{
    if (file_ == nullptr) return;
    std::vector<uint8_t> bytes;
    StateWriter w(bytes);
    w.u8(static_cast<uint8_t>(entry.kind));
    w.u64(entry.timeNs);
    w.u64(entry.instructions);
    putBytes(w, entry.data);
    // Computed over what is in bytes so far, that is all of the entry before the CRC; only then is
    // it appended.
    w.u32(crc32(bytes));
    // Each entry reaches the file at once: a run that is killed keeps
    // everything up to its last input.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0) {
        say("record " + path_ + ": cannot write: " + std::strerror(errno) + ": the record ends here");
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    written_ += bytes.size();
}

// Setting cursor_ to the end keeps the journal live, so this must not run while there are entries
// left to replay. The interventions call leave() first for that reason. Without keep_ only first_
// grows: after three such inputs in a fresh journal first_, size() and cursor_ are all 3 and
// entries_ is empty.
void Journal::add(JournalEntry entry)
{
    write(entry);
    if (keep_) entries_.push_back(std::move(entry));
    else ++first_;
    cursor_ = size();
}

void Journal::armCheckpoint()
{
    if (file_ == nullptr || replaying()) return;
    Machine& m = panel_.machine();
    if (checkpointEvent_ != 0) m.cancel(checkpointEvent_);
    const uint64_t now = m.now();
    // A restore can put the panel beyond the planned time. With the next checkpoint due at 5 s and
    // the panel now at 8 s, it moves to 9 s.
    if (nextCheckpointNs_ <= now) nextCheckpointNs_ = now + kCheckpointNs;
    // Taken where a replay compares it: once every event of its time has run.
    checkpointEvent_ = m.scheduleOutsideState(nextCheckpointNs_ - now, [this] {
        checkpointEvent_ = 0;
        // Posted and not taken in the event itself. By the time it runs the file may be closed or
        // a replay begun, so both are looked at again.
        control_.post([this] {
            if (file_ == nullptr || replaying()) return;
            checkpoint();
            // Counted from the planned time, not from the present, so the checkpoints keep their
            // spacing and do not drift.
            nextCheckpointNs_ += kCheckpointNs;
            armCheckpoint();
        });
    });
}

void Journal::checkpoint()
{
    Machine& m = panel_.machine();
    JournalEntry e{JournalEntry::Kind::Checkpoint, m.now(), m.instructions(), {}};
    StateWriter w(e.data);
    w.u64(stateHash(panel_));
    add(std::move(e));
}

// ---- interventions -------------------------------------------------------------

namespace {
// Stamps an entry with the present point of the run. A replay demands both numbers exactly, so it
// has to be called before anything moves the run on.
JournalEntry at(Machine& m, JournalEntry::Kind kind) { return JournalEntry{kind, m.now(), m.instructions(), {}}; }
}  // namespace

// A replayed touch may come back through here; applying_ keeps it from being journaled twice. A
// touch from outside during a replay first drops the recorded future. The false tells leave() that
// this is someone's input and not a failed check.
void Journal::touched(bool pressed, int32_t x, int32_t y)
{
    if (applying_) return;
    if (replaying()) leave(std::string(pressed ? "a touch" : "a release") + " from outside at " + seconds(panel_.machine().now()), false);
    JournalEntry e = at(panel_.machine(), JournalEntry::Kind::Touch);
    StateWriter w(e.data);
    w.boolean(pressed);
    w.i32(x);
    w.i32(y);
    add(std::move(e));
}

void Journal::wrote(uint32_t address, std::span<const uint8_t> bytes)
{
    // A write of no bytes changes nothing, so it is not kept and does not end a replay.
    if (applying_ || bytes.empty()) return;
    if (replaying()) leave("a write to " + hex(address) + " from outside at " + seconds(panel_.machine().now()), false);
    JournalEntry e = at(panel_.machine(), JournalEntry::Kind::Write);
    StateWriter w(e.data);
    w.u32(address);
    putBytes(w, bytes);
    add(std::move(e));
}

// Only keeps the write; the register itself is not set here.
void Journal::setRegister(CpuReg reg, uint32_t value)
{
    if (applying_) return;
    if (replaying()) leave("a register write from outside at " + seconds(panel_.machine().now()), false);
    JournalEntry e = at(panel_.machine(), JournalEntry::Kind::Register);
    StateWriter w(e.data);
    w.u32(static_cast<uint32_t>(reg));
    w.u32(value);
    add(std::move(e));
}

void Journal::restore(const Snapshot& snapshot)
{
    if (applying_) {
        panel_.restore(snapshot);
        return;
    }
    // Stamped where the run was when it was replaced: that is where a
    // replay replaces it. Nothing is kept of a restore that is refused.
    JournalEntry e = at(panel_.machine(), JournalEntry::Kind::Restore);
    // The panel is restored before the recorded future is dropped, so a snapshot that is refused
    // leaves a replay running as it was.
    const bool wasReplaying = replaying();
    panel_.restore(snapshot);
    if (wasReplaying) leave("a restore from outside at " + seconds(e.timeNs), false);
    StateWriter w(e.data);
    packedSnapshot(w, snapshot);
    add(std::move(e));
    // The snapshot may be of an earlier time. Without this noticeTime() would take the step back
    // for a reset and drop the entries kept.
    seenNs_ = panel_.machine().now();
    if (onRestore_) onRestore_();
    // The armed events were set for the time before the restore. This comes after add(), when the
    // journal is live again and a checkpoint is what has to be armed.
    rearm();
}

void Journal::called(uint32_t address, std::span<const uint32_t> args)
{
    if (applying_) return;
    if (replaying()) leave("a call from outside at " + seconds(panel_.machine().now()), false);
    JournalEntry e = at(panel_.machine(), JournalEntry::Kind::Call);
    StateWriter w(e.data);
    w.u32(address);
    w.u32(static_cast<uint32_t>(args.size()));
    for (uint32_t a : args) w.u32(a);
    add(std::move(e));
}

void Journal::ended(const std::string& why)
{
    if (replaying()) return;
    if (file_ != nullptr) {
        JournalEntry e = at(panel_.machine(), JournalEntry::Kind::End);
        StateWriter w(e.data);
        w.string(why);
        add(std::move(e));
        std::fclose(file_);
        file_ = nullptr;
    }
    cancelEvents();
}

// ---- serial answers ------------------------------------------------------------

std::optional<Journal::OpenAnswer> Journal::openAnswer(const std::string& settings)
{
    if (!replaying()) return std::nullopt;
    // cursor_ counts from the start of the journal, entries_ from first_, hence the difference.
    const JournalEntry& e = entries_[cursor_ - first_];
    if (e.kind == JournalEntry::Kind::SerialOpen) {
        try {
            StateReader in(e.data, "serial open");
            const std::string recorded = in.string();
            // Only the settings decide. The time of the entry is not compared here; it only
            // appears in the message below.
            if (recorded == settings) {
                OpenAnswer a;
                a.handle = in.u32();
                for (size_t n = in.count(4); n > 0; --n) a.messages.push_back(in.string());
                ++cursor_;
                armNext();
                return a;
            }
        } catch (const StateError&) {
        }
    }
    // The message is complete before leave() runs, which erases the entry that e refers to. An
    // entry that cannot be read ends up here like one that does not match.
    leave("the image opened a port with \"" + settings + "\" at " + seconds(panel_.machine().now()) +
          " where the record holds a " + nameOf(e.kind) + " at " + seconds(e.timeNs));
    return std::nullopt;
}

// Follows openAnswer: a match hands out the recorded answer, anything else leaves the record and
// returns nothing. The port, the request and the expected count must all agree. Fields are read in
// the order in which exchanged() writes them.
std::optional<Journal::ExchangeAnswer> Journal::exchangeAnswer(unsigned port, const std::vector<uint8_t>& request,
                                                               uint32_t expected)
{
    if (!replaying()) return std::nullopt;
    const JournalEntry& e = entries_[cursor_ - first_];
    // Serves when the entry is of another kind or cannot be read; a readable exchange puts its own
    // port and bytes here.
    std::string recorded = std::string("a ") + nameOf(e.kind);
    if (e.kind == JournalEntry::Kind::Exchange) {
        try {
            StateReader in(e.data, "serial exchange");
            const unsigned p = in.u32();
            const std::vector<uint8_t> req = getBytes(in);
            const uint32_t exp = in.u32();
            if (p == port && req == request && exp == expected) {
                ExchangeAnswer a;
                a.exchange.ok = in.boolean();
                a.exchange.reply = getBytes(in);
                a.exchange.virtualNs = in.u64();
                for (size_t n = in.count(10); n > 0; --n) {
                    SerialFrame f;
                    f.timeNs = in.u64();
                    // The port is not stored with each frame; the check above has shown it to be
                    // that of the exchange.
                    f.port = port;
                    f.direction = static_cast<SerialFrame::Direction>(in.u8());
                    f.bytes = getBytes(in);
                    f.note = in.string();
                    a.frames.push_back(std::move(f));
                }
                ++cursor_;
                armNext();
                return a;
            }
            recorded = "COM" + std::to_string(p) + " " + hexBytes(req);
        } catch (const StateError&) {
        }
    }
    leave("the image sent COM" + std::to_string(port) + " " + hexBytes(request) + " at " +
          seconds(panel_.machine().now()) + " where the record holds " + recorded + " at " + seconds(e.timeNs));
    return std::nullopt;
}

// No call to leave() is needed before adding: openAnswer and exchangeAnswer return nothing only
// when the journal is live or has just become so.
void Journal::opened(const std::string& settings, const OpenAnswer& answer)
{
    JournalEntry e = at(panel_.machine(), JournalEntry::Kind::SerialOpen);
    StateWriter w(e.data);
    w.string(settings);
    w.u32(answer.handle);
    w.u32(static_cast<uint32_t>(answer.messages.size()));
    for (const std::string& m : answer.messages) w.string(m);
    add(std::move(e));
}

void Journal::exchanged(unsigned port, const std::vector<uint8_t>& request, uint32_t expected,
                        const ExchangeAnswer& answer)
{
    JournalEntry e = at(panel_.machine(), JournalEntry::Kind::Exchange);
    StateWriter w(e.data);
    w.u32(port);
    putBytes(w, request);
    w.u32(expected);
    w.boolean(answer.exchange.ok);
    putBytes(w, answer.exchange.reply);
    w.u64(answer.exchange.virtualNs);
    w.u32(static_cast<uint32_t>(answer.frames.size()));
    for (const SerialFrame& f : answer.frames) {
        w.u64(f.timeNs);
        w.u8(static_cast<uint8_t>(f.direction));
        putBytes(w, f.bytes);
        w.string(f.note);
    }
    add(std::move(e));
}

// ---- replaying -----------------------------------------------------------------

void Journal::replay(Record record)
{
    // Both the image check and the restore can throw, and they come before the journal's own
    // fields change.
    if (record.imageHash != panel_.imageHash())
        throw Error("the record is of another image than " + panel_.image().path());
    panel_.restore(record.start);
    seenNs_ = panel_.machine().now();
    entries_ = std::move(record.entries);
    first_ = 0;
    cursor_ = 0;
    fromFile_ = true;
    endNs_ = 0;
    // The run ends where the record does: at its end, or at its last whole entry.
    for (const JournalEntry& e : entries_) endNs_ = e.timeNs;
    rearm();
}

// The index is held to what is kept. With entries 10 to 14, index 3 becomes 10, and 20 becomes 15,
// which is the end and thus live.
void Journal::rewindTo(size_t index)
{
    seenNs_ = panel_.machine().now();
    cursor_ = std::min(std::max(index, first_), size());
    rearm();
}

// Indices stay valid because first_ moves along: with entries 10 to 14, forgetting before 12
// erases two and sets first_ to 12. While replaying, index must not pass cursor_, or cursor_ -
// first_ would wrap.
void Journal::forgetBefore(size_t index)
{
    if (index <= first_) return;
    const size_t n = std::min(index, size()) - first_;
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(n));
    first_ += n;
}

void Journal::rearm()
{
    cancelEvents();
    atRestDue_ = false;
    if (replaying()) armNext();
    else armCheckpoint();
}

// Keeps at most one event armed, for the entry at cursor_. Later entries wait until that one is
// done, which preserves their order even where an answer stands between two interventions.
void Journal::armNext()
{
    Machine& m = panel_.machine();
    if (nextEvent_ != 0) m.cancel(nextEvent_);
    nextEvent_ = 0;
    if (!replaying()) {
        // The present: the inputs are live again.
        if (fromFile_) return;
        nextCheckpointNs_ = m.now() + kCheckpointNs;
        armCheckpoint();
        return;
    }
    const JournalEntry& e = entries_[cursor_ - first_];
    using K = JournalEntry::Kind;
    if (e.kind == K::SerialOpen || e.kind == K::Exchange) return;  // taken when the image asks
    if (e.kind == K::End) {
        // An End entry has nothing to make, so it is passed over.
        ++cursor_;
        return armNext();
    }
    const uint64_t now = m.now();
    // An entry whose time is already past fires at once; apply() then finds that the times differ
    // and leaves the record.
    nextEvent_ = m.scheduleOutsideState(e.timeNs > now ? e.timeNs - now : 0, [this] {
        nextEvent_ = 0;
        due();
    });
}

// The event at the entry's time: an intervention is made where the front
// end made it, once every event of that time has run (the poll after them);
// one at rest once the slice has ended there.
void Journal::due()
{
    if (!replaying()) return;
    const JournalEntry& e = entries_[cursor_ - first_];
    if (e.atRest()) {
        // Only a flag is set here. The machine is asked to end its slice, and sliceEnded() makes
        // the entry.
        atRestDue_ = true;
        panel_.machine().yieldAtRest();
        return;
    }
    control_.post([this, index = cursor_] {
        // Between the event and this call the cursor may have moved, or the journal gone live; the
        // entry then is no longer the one that was due.
        if (cursor_ != index || !replaying()) return;
        apply(entries_[cursor_ - first_]);
    });
}

void Journal::noticeTime()
{
    const uint64_t now = panel_.machine().now();
    // A replayed restore may go back in time rightly, so the check is off while an entry is being
    // made.
    if (now < seenNs_ && !applying_) {
        if (file_ != nullptr) {
            say("record " + path_ + ": the panel went back to " + seconds(now) + " by a reset: the record ends there");
            std::fclose(file_);
            file_ = nullptr;
        }
        cancelEvents();
        entries_.clear();
        first_ = cursor_ = 0;
        if (onLeave_) onLeave_();
    }
    seenNs_ = now;
}

void Journal::sliceEnded()
{
    // Comes first because it may drop all entries; replaying() is then false, and the entry below
    // is not touched.
    noticeTime();
    if (!atRestDue_ || !replaying()) return;
    // A slice may end for another reason with the machine not at rest. atRestDue_ then stays set
    // for the next slice end.
    if (!panel_.machine().atRest()) return;
    atRestDue_ = false;
    apply(entries_[cursor_ - first_]);
}

void Journal::apply(JournalEntry entry)
{
    Machine& m = panel_.machine();
    const std::string where = std::string("the ") + nameOf(entry.kind) + " at " + seconds(entry.timeNs);
    // Checked while cursor_ still points at this entry, so leave() drops it along with those
    // behind it.
    if (m.instructions() != entry.instructions || m.now() != entry.timeNs) {
        leave(where + ": the panel had run " + std::to_string(m.instructions()) + " instructions by " +
              seconds(m.now()) + ", the record " + std::to_string(entry.instructions));
        return;
    }
    // Moved on before the entry is made: a call runs the image, which may at once ask for the
    // answers recorded behind it.
    ++cursor_;
    using K = JournalEntry::Kind;
    // While this is set the intervention methods do not journal what is made here, and restore()
    // only passes its snapshot on to the panel.
    applying_ = true;
    try {
        StateReader in(entry.data, where);
        switch (entry.kind) {
        case K::Touch: {
            const bool pressed = in.boolean();
            const int32_t x = in.i32();
            const int32_t y = in.i32();
            if (!touch_) in.fail("the panel has no touch screen");
            touch_(pressed, x, y);
            break;
        }
        case K::Write: {
            const uint32_t address = in.u32();
            const std::vector<uint8_t> bytes = getBytes(in);
            if (!m.debugWrite(address, bytes.data(), bytes.size())) in.fail("the address " + hex(address) + " is not the panel's");
            break;
        }
        case K::Register: {
            const uint32_t reg = in.u32();
            const uint32_t value = in.u32();
            if (reg >= kRegisterCount) in.fail("register " + std::to_string(reg));
            m.setReg(static_cast<CpuReg>(reg), value);
            break;
        }
        case K::Restore:
            panel_.restore(unpackedSnapshot(in));
            seenNs_ = m.now();
            break;
        case K::Call: {
            const uint32_t address = in.u32();
            std::vector<uint32_t> args(in.count(4));
            for (uint32_t& a : args) a = in.u32();
            m.call(address, args);
            break;
        }
        case K::Checkpoint: {
            const uint64_t recorded = in.u64();
            ++checkpointsPassed_;
            if (stateHash(panel_) != recorded) {
                applying_ = false;
                // Back to this checkpoint. If it was the last entry the cursor would stand at the
                // end, replaying() would be false and leave() would do nothing.
                --cursor_;
                leave("the checkpoint at " + seconds(entry.timeNs) + " (" + std::to_string(entry.instructions) +
                      " instructions): the panel's state differs from the record's");
                return;
            }
            break;
        }
        default: break;
        }
    } catch (const std::exception& e) {
        applying_ = false;
        leave(e.what());
        return;
    }
    applying_ = false;
    // The time has jumped, so the events are armed anew from the restored point.
    if (entry.kind == K::Restore) return rearm();
    // Inputs made at one point, with nothing run between them, are made
    // again so: at once, before the image runs another instruction.
    if (replaying()) {
        const JournalEntry& next = entries_[cursor_ - first_];
        const bool answer = next.kind == K::SerialOpen || next.kind == K::Exchange || next.kind == K::End;
        // A touch and a memory write kept at the same time and instruction count follow each other
        // here without a new event. Answers wait for the image to ask, and at-rest entries for the
        // end of a slice.
        if (!answer && !next.atRest() && next.timeNs == m.now() && next.instructions == m.instructions())
            return apply(next);
    }
    armNext();
}

// Ends the replay at the cursor; a live journal is left as it is. With entries 10 to 14 and the
// cursor at 12, three are erased, size() becomes 12 and replaying() turns false. What follows
// depends on where the entries came from: a file's replay goes on live or is stopped, while a run
// that was rewound closes the record it was writing.
void Journal::leave(const std::string& why, bool diverged)
{
    if (!replaying()) return;
    // What the record held from here on is not this run's future.
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(cursor_ - first_), entries_.end());
    cancelEvents();
    atRestDue_ = false;
    if (onLeave_) onLeave_();
    if (fromFile_) {
        if (!diverged) {
            say("replay: " + why + ": the run goes on live from here");
            return;
        }
        // The first reason is kept.
        if (divergence_.empty()) divergence_ = why;
        control_.end(RunState::Why::Stopped);
        return;
    }
    if (file_ != nullptr) {
        // The file holds the future that this run has left.
        say("record " + path_ + ": the run left its recorded future (" + why + "): the record ends here");
        std::fclose(file_);
        file_ = nullptr;
    }
}

}  // namespace sim
