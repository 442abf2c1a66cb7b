// Identity and per-chip behaviour of the pq model: the PCI header, the
// identification register, and the registers and capabilities each chip and
// step has or lacks.
#include "pq_fixture.h"

namespace pqtest {
namespace {

struct ChipRow {
    const char* name;
    Variant v;
    uint16_t device_id;
    bool adma, pll, wp_active_low, pulls, options, mirror, ltr;
    uint8_t capability;
    uint16_t l1ss_control;
};

// The behaviour table, one row per chip and step.
const ChipRow kChips[] = {
    {"pq10", kPq10, ids::PQ10_DEVICE_ID, false, false, false, false, false, false, false, 0, 0},
    {"pq20", kPq20, ids::PQ20_DEVICE_ID, true, false, false, false, false, false, false, 0, 0},
    {"pq50_28", kPq50Shuttle, ids::PQ50_DEVICE_ID, true, true, true, true, false, false, true, 0, 0x110},
    {"pq50_A8", kPq50Mp, ids::PQ50_DEVICE_ID, true, true, false, false, true, false, true, 0, 0x118},
    {"pq50_B8", kPq50B8, ids::PQ50_DEVICE_ID, true, true, false, false, true, true, true, 0, 0x118},
    {"pq50_C8", kPq50C8, ids::PQ50_DEVICE_ID, true, true, false, false, true, true, true, 0x03, 0x118},
    {"pq50_D8", {ids::PQ50_CHIP_CODE, 0xD8}, ids::PQ50_DEVICE_ID, true, true, false, false, true, true, true, 0x03, 0x118},
    {"unknown", {0x33, 0x07}, ids::PQ10_DEVICE_ID, false, false, false, false, false, false, false, 0, 0},
};

class PqChips : public ::testing::TestWithParam<ChipRow> {};

TEST_P(PqChips, IdentifiesItselfThroughTheHeaderAndRegister7F)
{
    const ChipRow& row = GetParam();
    PqMachine m(row.v);
    EXPECT_EQ(m.cfg(pci::VENDOR_ID, 2), ids::PQ_VENDOR_ID);
    EXPECT_EQ(m.cfg(pci::DEVICE_ID, 2), row.device_id);
    EXPECT_EQ(m.cfg(0x44, 2) & 3u, 0u) << "PMCSR at 0x44";
    // The selector is bit 0 of the last value written; it starts at the step.
    EXPECT_EQ(m.rd(reg::kIdentification), row.v.step);
    EXPECT_EQ(m.identify(1), row.v.chip_code);
    EXPECT_EQ(m.identify(0), row.v.step);
    EXPECT_EQ(m.identify(1), row.v.chip_code) << "reads do not move the selector";
    EXPECT_EQ(m.rd(reg::kIdentification), row.v.chip_code);
}

TEST_P(PqChips, HasTheRegistersOfItsChipAndStep)
{
    const ChipRow& row = GetParam();
    PqMachine m(row.v);
    // A register the chip has keeps what is written; one it lacks reads 0.
    auto kept = [&](uint32_t at, unsigned size, uint32_t v) {
        m.wr(at, v, size);
        return m.rd(at, size) == v;
    };
    EXPECT_EQ(kept(reg::kDmaControl, 1, reg::kAdmaEnable), row.adma);
    EXPECT_EQ(kept(reg::kAdmaTable, 4, 0x10203040), row.adma);
    EXPECT_EQ(kept(reg::kAutoLed, 1, 5), row.adma);
    EXPECT_EQ(kept(reg::kPowerDown, 1, 0x14), row.adma);
    EXPECT_EQ(kept(reg::kPllInit, 2, 0x1FBE), row.pll);
    EXPECT_EQ(kept(reg::kPllSdmSel, 1, 0x50), row.pll);
    EXPECT_EQ(kept(reg::kPulls, 1, 0xC0), row.pulls);
    EXPECT_EQ(kept(reg::kFunctionOptions, 1, 0xA5), row.options);
    EXPECT_EQ(kept(reg::kCdMirrorOffset, 2, 0xEC), row.mirror);
    EXPECT_EQ(kept(reg::kLtrControl, 1, 0x01), row.ltr);
    EXPECT_EQ(kept(reg::kLtrSnoop, 2, 0x9008), row.ltr);
    EXPECT_EQ(kept(reg::kPageCount, 1, 1), true) << "the transfer mode exists on every chip";
    EXPECT_EQ(m.rd(reg::kChipCapability), row.capability);
    EXPECT_EQ(kept(reg::kAspmBypass, 1, 0x01), row.capability != 0);
    EXPECT_EQ(m.rd(reg::kMsiAspm), 0x01u);

    // Configuration space: LTR and L1 PM substates on pq50, the reader's L1
    // substate control byte (Control 1 on the first step, a vendor byte later).
    const bool ltr_supported = m.cfg(m.fn.pcie_capability() + pci::PCIE_DEVICE_CAPS2) & pci::DEVICE_CAPS2_LTR;
    EXPECT_EQ(ltr_supported, row.ltr);
    EXPECT_EQ(m.cfg(0x100) & 0xFFFFu, row.ltr ? pci::EXT_CAP_ID_LTR : 0u);
    if (row.l1ss_control) {
        m.set_cfg(row.l1ss_control, 1, 0x0F);
        EXPECT_EQ(m.cfg(row.l1ss_control, 1), 0x0Fu);
    }
    m.set_cfg(0xEC, 1, 0x5A);
    EXPECT_EQ(m.cfg(0xEC, 1), 0x5Au) << "the card-detect mirror byte is writable";
}

TEST_P(PqChips, WriteProtectSwitchReadsWithTheChipsPolarity)
{
    const ChipRow& row = GetParam();
    PqMachine m(row.v);
    m.wr(reg::kInterfaceCtrl, 0x30);
    const uint8_t unprotected = row.wp_active_low ? 1 : 0;
    EXPECT_EQ(m.rd(reg::kInterfaceCtrl), 0x30u | unprotected) << "empty slot";
    m.fn.insert_sd(&m.card);
    EXPECT_EQ(m.rd(reg::kInterfaceCtrl), 0x30u | unprotected);
    m.card.write_protected = true;
    EXPECT_EQ(m.rd(reg::kInterfaceCtrl), 0x30u | (unprotected ^ 1));
}

INSTANTIATE_TEST_SUITE_P(Table, PqChips, ::testing::ValuesIn(kChips),
                         [](const ::testing::TestParamInfo<ChipRow>& i) { return std::string(i.param.name); });

} // namespace
} // namespace pqtest
