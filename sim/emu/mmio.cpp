// Memory-mapped peripheral models.
#include "machine_internal.h"

namespace sim {

using namespace detail;


void Machine::addPeripheral(uint32_t base, uint32_t size, Peripheral& model)
{
    if (size == 0) throw std::invalid_argument("peripheral of size 0");
    for (const Region& r : regions_)
        if (base < r.base + r.size && r.base < base + size)
            throw std::invalid_argument("peripheral at " + hex(base) + " overlaps one at " + hex(r.base));
    for (uint32_t page = base & ~(kPage - 1); page < base + size; page += kPage) {
        if (mmioPages_.count(page) != 0) continue;
        auto& store = mmioPageStore_;
        store.push_back(std::make_unique<MmioPage>(MmioPage{this, page}));
        const uc_err err = uc_mmio_map(uc_, page, kPage, Hooks::mmioRead, store.back().get(), Hooks::mmioWrite, store.back().get());
        if (err != UC_ERR_OK)
            throw std::runtime_error("cannot map peripheral page " + hex(page) + ": " + uc_strerror(err));
        mmioPages_.insert(page);
    }
    regions_.push_back({base, size, &model});
}

uint64_t Machine::onMmioRead(uint32_t address, unsigned size)
{
    for (const Region& r : regions_) {
        if (address >= r.base && address - r.base < r.size) {
            try {
                return r.model->read(address - r.base, size);
            } catch (const std::exception& e) {
                calloutError_ = "peripheral read at " + hex(address) + ": " + e.what();
                uc_emu_stop(uc_);
                return 0;
            }
        }
    }
    memoryFault_ = true;
    memoryFaultType_ = UC_MEM_READ_UNMAPPED;
    memoryFaultAddress_ = address;
    uc_emu_stop(uc_);
    return 0;
}

void Machine::onMmioWrite(uint32_t address, unsigned size, uint64_t value)
{
    for (const Region& r : regions_) {
        if (address >= r.base && address - r.base < r.size) {
            try {
                r.model->write(address - r.base, size, static_cast<uint32_t>(value));
            } catch (const std::exception& e) {
                calloutError_ = "peripheral write at " + hex(address) + ": " + e.what();
                uc_emu_stop(uc_);
            }
            return;
        }
    }
    memoryFault_ = true;
    memoryFaultType_ = UC_MEM_WRITE_UNMAPPED;
    memoryFaultAddress_ = address;
    uc_emu_stop(uc_);
}

}  // namespace sim
