// kc61b's window onto the network function's registers (configuration dwords 0x820 and
// 0x824 of the reader), and the driver load and unload handshakes, in which the reader
// sets up the network function's shared PHY and link-power words itself when no network
// driver is loaded. Every write to the network function happens under the lock.
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc61_chip.h"
#include "kc61_coexist.h"

namespace {

constexpr USHORT CFG_NIC_CMD = 0x820;  // bit 31 read, bit 30 write, bits 19:16 byte enables, 7:0 register
constexpr USHORT CFG_NIC_DATA = 0x824;
constexpr ULONG NIC_READ = 0x80000000, NIC_WRITE = 0x40000000;
constexpr UCHAR ALL_BYTES = 0xF;
constexpr USHORT CFG_STRAPS = 0x724;
constexpr ULONG STRAP_NIC_PHY_SET = 1u << 3; // set: the board leaves the network PHY words alone

// Network function registers, and the words of its second address space behind the
// 0x74 (address, bit 31 = store) / 0x70 (data) pair.
constexpr UCHAR NIC_REG_50 = 0x50, NIC_REG_54 = 0x54, NIC_REG_B0 = 0xB0, NIC_REG_D0 = 0xD0, NIC_REG_F0 = 0xF0;
constexpr UCHAR NIC_INDIRECT_DATA = 0x70, NIC_INDIRECT_ADDR = 0x74;
constexpr ULONG NIC_INDIRECT_STORE = 0x80000000;
constexpr USHORT NIC_WORD_L1SS = 0xF1E0, NIC_WORD_L1SS_TIMING = 0xF1E8, NIC_WORD_LTR = 0xF5C0;

int kc61_nic_reg_read(cr* cr, UCHAR addr, UCHAR byte_enables, ULONG* value)
{
    cr_wr_cfg32(cr, CFG_NIC_CMD, 0xFFFFFFFF, NIC_READ | ULONG(byte_enables) << 16 | addr);
    const int result = wait_cfg_indirect_done(cr, 0);
    cr_rd_cfg32(cr, CFG_NIC_DATA, value);
    return result;
}

int kc61_nic_reg_write(cr* cr, UCHAR addr, UCHAR byte_enables, ULONG value)
{
    cr_wr_cfg32(cr, CFG_NIC_DATA, 0xFFFFFFFF, value);
    cr_wr_cfg32(cr, CFG_NIC_CMD, 0xFFFFFFFF, NIC_WRITE | ULONG(byte_enables) << 16 | addr);
    return wait_cfg_indirect_done(cr, 1);
}

// A read-modify-write of a network register. A read that did not complete gives no value
// to modify: nothing is written back.
void nic_update(cr* cr, UCHAR addr, ULONG clear, ULONG set)
{
    ULONG v = 0;
    if (kc61_nic_reg_read(cr, addr, ALL_BYTES, &v) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "kc61: network register 0x%x not read, left as it is\n", addr);
        CR_FAIL(cr);
        return;
    }
    kc61_nic_reg_write(cr, addr, ALL_BYTES, (v & ~clear) | set);
}

// The same for a word of the second address space.
void nic_word_update(cr* cr, USHORT word, ULONG clear, ULONG set)
{
    ULONG v = 0;
    kc61_nic_reg_write(cr, NIC_INDIRECT_ADDR, ALL_BYTES, word);
    if (kc61_nic_reg_read(cr, NIC_INDIRECT_DATA, ALL_BYTES, &v) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "kc61: network word 0x%x not read, left as it is\n", word);
        CR_FAIL(cr);
        return;
    }
    kc61_nic_reg_write(cr, NIC_INDIRECT_DATA, ALL_BYTES, (v & ~clear) | set);
    kc61_nic_reg_write(cr, NIC_INDIRECT_ADDR, ALL_BYTES, NIC_INDIRECT_STORE | word);
}

void kc61_nic_load_setup(cr* cr)
{
    nic_update(cr, NIC_REG_50, 0, 0x800000C0);
    nic_update(cr, NIC_REG_54, 0, 1u << 16);
    nic_update(cr, NIC_REG_F0, 0, 1u << 15);
}

void kc61_nic_load_l1ss_setup(cr* cr)
{
    nic_word_update(cr, NIC_WORD_L1SS, 0, 1u << 18);
    nic_word_update(cr, NIC_WORD_L1SS_TIMING, 0x9B00, 0x6400);
}

// The network PHY words the board's straps leave to the driver: 0xD0 keeps only bit 6,
// 0xF0 only bit 22, then two words into 0xB0's low half.
void kc61_nic_load_phy_setup(cr* cr)
{
    nic_update(cr, NIC_REG_D0, ~0x40u, 0);
    nic_update(cr, NIC_REG_F0, ~0x400000u, 0);
    kc61_nic_reg_write(cr, NIC_REG_B0, 0x3, 0xF0290004);
    kc61_nic_reg_write(cr, NIC_REG_B0, 0x3, 0xF02B0070);
}

void kc61_nic_unload_setup(cr* cr)
{
    nic_update(cr, NIC_REG_50, 0, 0xC0);
    nic_update(cr, NIC_REG_50, 1u << 31, 0);
    nic_update(cr, NIC_REG_54, 1u << 16, 0);
    nic_update(cr, NIC_REG_F0, 1u << 15, 0);
}

} // namespace

int kc61_do_driver_load_handshake(cr* cr)
{
    const option& o = cr->option;
    const int locked = kc61_cfg_try_lock(cr);
    if (locked != 0)
        return locked;
    if (kc61_get_nic_loaded(cr) == 0) {
        kc61_nic_load_setup(cr);
        if (o.dev_flags & KC61_FLAGS_L1SS)
            kc61_nic_load_l1ss_setup(cr);
        if (o.ltr_enabled)
            nic_word_update(cr, NIC_WORD_LTR, 0, 1u << 17);
        ULONG straps = 0;
        if (cr_rd_cfg32(cr, CFG_STRAPS, &straps) == 0 && !(straps & STRAP_NIC_PHY_SET))
            kc61_nic_load_phy_setup(cr);
    }
    kc61_set_reader_loaded(cr, 1);
    kc61_cfg_unlock(cr);
    return 0;
}

// PM_L1_1_EN alone leaves 0xF1E0 bit 18 as the load set it.
int kc61_do_driver_unload_handshake(cr* cr)
{
    const option& o = cr->option;
    const int locked = kc61_cfg_try_lock(cr);
    if (locked != 0)
        return locked;
    if (kc61_get_nic_loaded(cr) == 0) {
        kc61_nic_unload_setup(cr);
        if (o.dev_flags & (DEV_FLAG_ASPM_L1_1_EN | DEV_FLAG_ASPM_L1_2_EN | DEV_FLAG_PM_L1_2_EN))
            nic_word_update(cr, NIC_WORD_L1SS, 1u << 18, 0);
        if (o.ltr_enabled)
            nic_word_update(cr, NIC_WORD_LTR, 1u << 17, 0);
    }
    kc61_set_reader_loaded(cr, 0);
    kc61_cfg_unlock(cr);
    return 0;
}
