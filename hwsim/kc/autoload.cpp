// The autoload space (aux-retained registers 0xFF00..0xFF7F) as the chip
// applies it when its link comes up after main power returned:
//
//   0xFF00         header: bit 7 valid, bits 6:0 number of entries from 0xFF08
//   0xFF01..0xFF03 relink time (kept as storage)
//   0xFF04..0xFF07 subsystem vendor and subsystem identifiers (low byte first),
//                  loaded into configuration bytes 0x2C..0x2F
//   0xFF08 + 4k    entry k: byte 3 bits 7:6 = 10 configuration, 11 register
//
// A configuration entry writes its data byte into every byte lane enabled in
// byte 1 bits 3:0 of the dword at (byte 3 bits 5:0) << 10 | byte 2 << 2, for
// the function in byte 1 bits 5:4 (address bits 1:0 in byte 1 bits 7:6 add
// nothing the lane does not say); an address beyond the 4 KiB configuration
// space is skipped. A register entry writes its value (byte 0)
// under its mask (byte 1) to register (byte 3 bits 5:0) << 8 | byte 2. Entries
// of another kind are skipped. The chip reads no entry beyond the aux domain:
// at most 30 entries (0xFF08..0xFF7F), whatever the count says.
#include "chip.h"

namespace hwsim::kc {

namespace {
constexpr uint16_t kHeader = 0xFF00, kSubsystem = 0xFF04, kFirstEntry = 0xFF08;
constexpr unsigned kMaxEntries = (RegisterFile::kAuxLast + 1 - kFirstEntry) / 4;
constexpr uint32_t kConfigSize = 4096;
} // namespace

void Chip::link_up()
{
    load_straps();
    const uint8_t header = regs_.peek(kHeader);
    if (!(header & 0x80))
        return;
    uint32_t ids = 0;
    for (unsigned i = 0; i < 4; i++)
        ids |= uint32_t(regs_.peek(uint16_t(kSubsystem + i))) << (8 * i);
    cfg_.write32(0, 0x2C, ids, 0xF);
    journal_.add(sched_.now(), Access::autoload_cfg, 0x2C | 0xFu << 16, ids);
    const unsigned count = header & 0x7F;
    for (unsigned k = 0; k < count && k < kMaxEntries; k++) {
        uint8_t entry[4];
        for (unsigned i = 0; i < 4; i++)
            entry[i] = regs_.peek(uint16_t(kFirstEntry + 4 * k + i));
        apply_autoload_entry(entry);
    }
}

void Chip::apply_autoload_entry(const uint8_t e[4])
{
    switch (e[3] >> 6) {
    case 2: {
        const uint16_t addr = uint16_t((e[3] & 0x3F) << 10 | e[2] << 2);
        const uint8_t lanes = e[1] & 0x0F;
        if (addr >= kConfigSize)
            break;
        cfg_.write32((e[1] >> 4) & 3, addr, e[0] * 0x01010101u, lanes);
        journal_.add(sched_.now(), Access::autoload_cfg, uint32_t(addr) | uint32_t(lanes) << 16, e[0]);
        break;
    }
    case 3:
        reg_write(uint16_t(0xC000 | (e[3] & 0x3F) << 8 | e[2]), e[1], e[0], Access::autoload_reg);
        break;
    default: break;
    }
}

} // namespace hwsim::kc
