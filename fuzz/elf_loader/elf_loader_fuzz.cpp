// The emulated panel's loading of an image on any file: the ELF reader and
// the panel's checks and loading of the segments into the machine, up to
// the simulated resident firmware built around it. The file is either
// refused with sim::Error or loaded; a loaded one has the vector table at
// the start of the code region, which holds every loaded segment.

#include <elf.h>

#include <sstream>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "panel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const FuzzFile file(data, length);
    std::ostringstream log;
    sim::PanelOptions options;
    options.image = file.path();
    options.log = sim::logTo(log);
    try {
        sim::Panel panel(options);
        bool vectors = false;
        for (const elf::Segment& s : panel.image().segments()) {
            if (s.type != PT_LOAD || s.fileSize == 0) continue;
            FUZZ_CHECK(s.physicalAddress >= sim::kCodeBase);
            FUZZ_CHECK(uint64_t(s.physicalAddress - sim::kCodeBase) + s.fileSize <= sim::kCodeSize);
            FUZZ_CHECK(s.bytes.size() == s.fileSize);
            vectors = vectors || s.physicalAddress == sim::kCodeBase;
        }
        FUZZ_CHECK(vectors);
    } catch (const sim::Error&) {
    }
    return 0;
}
