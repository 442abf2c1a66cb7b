#include "kc_function.h"

#include "ids/kc_chips.h"

namespace hwsim::kc {

namespace {
constexpr uint16_t kDeviceIds[kChipCount] = {ids::KC61B_DEVICE_ID, ids::KC31_DEVICE_ID, ids::KC31A_DEVICE_ID,
                                             ids::KC32_DEVICE_ID,  ids::KC53_DEVICE_ID, ids::KC41_DEVICE_ID,
                                             ids::KC41A_DEVICE_ID, ids::KC42_DEVICE_ID, ids::KC42A_DEVICE_ID,
                                             ids::KC51_DEVICE_ID};
} // namespace

KcFunction::KcFunction(ChipId id, Scheduler& sched, PhysicalMemory& mem)
{
    const uint16_t dev = kDeviceIds[size_t(id)];
    set_identity(ids::KC_VENDOR_ID, dev, ids::KC_READER_CLASS_CODE, ids::KC_REVISION_ID, ids::KC_VENDOR_ID, dev);
    add_memory_bar(0, 4096);
    set_interrupt_pin(1);
    add_pm_capability(0x40, 0x0003);
    add_msi_capability(0x50, true);
    add_pcie_capability(0x70, pci::PcieType::Endpoint, 0x00000C00, 0x00000800);
    const Profile& p = profile(id);
    add_ext_capability(0x100, 0x0001, 2, 0x48); // advanced error reporting, first in the list
    if (p.ltr_max)
        add_ltr_capability(uint16_t(p.ltr_max - 4));
    add_l1ss_capability(uint16_t(p.l1ss_ctrl1 - 8), 0x0000001F);
    chip_ = std::make_unique<Chip>(p, sched, mem, static_cast<ConfigSpace&>(*this));
    chip_->set_interrupt_out(this);
}

uint64_t KcFunction::bar_read(unsigned bar, uint64_t offset, unsigned size)
{
    return bar == 0 ? chip_->host_read(uint32_t(offset), size) : ~uint64_t(0);
}

void KcFunction::bar_write(unsigned bar, uint64_t offset, unsigned size, uint64_t value)
{
    if (bar == 0)
        chip_->host_write(uint32_t(offset), size, value);
}

void KcFunction::on_power_lost() { chip_->d3cold(); }

void KcFunction::on_removed() { chip_->remove_reader(); }

uint32_t KcFunction::read32(unsigned, uint16_t offset) { return cfg_read(uint16_t(offset & 0xFFC), 4); }

void KcFunction::write32(unsigned, uint16_t offset, uint32_t value, uint8_t byte_enables)
{
    for (unsigned i = 0; i < 4; i++)
        if (byte_enables & (1u << i))
            cfg_store(uint16_t((offset & 0xFFC) + i), 1, (value >> (8 * i)) & 0xFF);
}

} // namespace hwsim::kc
