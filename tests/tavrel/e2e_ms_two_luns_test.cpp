// An SD card and a Memory Stick seated together: with the setting for one LUN per card
// class each card is its own child disk, and requests to both run at once with every byte
// landing on its own card; without the setting both classes share LUN 0.
#include <algorithm>

#include "e2e_ms_fixture.h"
#include "tavrel/frame/device_ext.h"

namespace {

using e2e_ms::MsReaderTest;
using hwsim::kc::ChipId;

class MsTwoLuns : public MsReaderTest {
protected:
    // The child disks in LUN order.
    std::vector<ntsim_test::StandInDisk*> disks()
    {
        std::vector<ntsim_test::StandInDisk*> out(8, nullptr);
        size_t count = 0;
        for (PDEVICE_OBJECT c : ntsim::pnp::children(pdo())) {
            const UCHAR lun = static_cast<pdx*>(c->DeviceExtension)->LunNo;
            if (lun < out.size() && out[lun] == nullptr) {
                out[lun] = ntsim_test::DiskClass::above(c);
                count = std::max(count, size_t(lun) + 1);
            }
        }
        out.resize(count);
        return out;
    }
    static bool ready(ntsim_test::StandInDisk* d)
    {
        return d != nullptr && d->execute({0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status ==
                                   SRB_STATUS_SUCCESS;
    }
    // Waits up to 5 s for every disk of `ds` to be ready (or, with `want` false, not ready).
    static bool wait_disks(std::initializer_list<ntsim_test::StandInDisk*> ds, bool want = true)
    {
        for (int i = 0; i <= 50; i++) {
            if (std::all_of(ds.begin(), ds.end(), [&](auto* d) { return ready(d) == want; }))
                return true;
            tav_delay_ms(100);
        }
        return false;
    }
};

struct TwoLunCase {
    ChipId chip;
    const char* ms;
};

class MsTwoLunsChips : public MsTwoLuns, public ::testing::WithParamInterface<TwoLunCase> {};

TEST_P(MsTwoLunsChips, EachCardIsItsOwnDiskAndBothRunAtOnce)
{
    const TwoLunCase c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.parameters = "\"VendorLunMode\"=dword:00000001\n";
    run_ms(setup, profile(c.ms), [&] {
        insert_card();
        std::vector<ntsim_test::StandInDisk*> d = disks();
        ASSERT_EQ(d.size(), 2u);
        for (int i = 0; i < 50 && !(ready(d[0]) && ready(d[1])); i++)
            tav_delay_ms(100);
        ASSERT_TRUE(ready(d[0]) && ready(d[1]));
        EXPECT_EQ(cm_get_card(core()->cm, CARD_CLASS_SD)->lun, 0);
        EXPECT_EQ(ms_record()->lun, 1);

        // Both disks at once, long runs in both directions, several rounds.
        const ULONG blocks = 256;
        std::vector<UCHAR> sd_data[3], ms_data[3], sd_back[3], ms_back[3];
        ntsim_test::SrbResult sd_r[6], ms_r[6];
        PKTHREAD other = kernel.start_thread("ms-caller", [&] {
            for (int i = 0; i < 3; i++) {
                ms_data[i] = pattern(blocks * 512, 40 + i);
                ms_r[2 * i] = d[1]->write(2048 + i * blocks, ms_data[i], 512);
                ms_r[2 * i + 1] = d[1]->read(2048 + i * blocks, USHORT(blocks), 512, &ms_back[i]);
            }
        });
        for (int i = 0; i < 3; i++) {
            sd_data[i] = pattern(blocks * 512, 70 + i);
            sd_r[2 * i] = d[0]->write(4096 + i * blocks, sd_data[i], 512);
            sd_r[2 * i + 1] = d[0]->read(4096 + i * blocks, USHORT(blocks), 512, &sd_back[i]);
        }
        KeWaitForSingleObject(other, Executive, KernelMode, FALSE, nullptr);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(sd_r[i].srb_status, SRB_STATUS_SUCCESS) << i;
            EXPECT_EQ(ms_r[i].srb_status, SRB_STATUS_SUCCESS) << i << " sense " << (ms_r[i].sense.size() > 13 ? int(ms_r[i].sense[2]) * 65536 + ms_r[i].sense[12] * 256 + ms_r[i].sense[13] : -1);
        }
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(sd_back[i], sd_data[i]);
            EXPECT_EQ(ms_back[i], ms_data[i]);
            EXPECT_EQ(card_bytes(4096 + i * blocks, blocks * 512), sd_data[i]);
            EXPECT_EQ(ms_bytes(2048 + i * blocks, blocks * 512), ms_data[i]);
        }
        // Each disk reports its own card's capacity.
        std::vector<UCHAR> cap;
        ASSERT_EQ(d[1]->execute({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &cap, 8).srb_status,
                  SRB_STATUS_SUCCESS);
        const ULONG last = ULONG(cap[0]) << 24 | ULONG(cap[1]) << 16 | ULONG(cap[2]) << 8 | cap[3];
        EXPECT_EQ(ULONGLONG(last) + 1, ms_record()->capacity);

        // Taking the Memory Stick out leaves the SD disk serving.
        remove_ms();
        for (int i = 0; i < 50 && ready(d[1]); i++)
            tav_delay_ms(100);
        EXPECT_FALSE(ready(d[1]));
        std::vector<UCHAR> back;
        EXPECT_EQ(d[0]->read(4096, 8, 512, &back).srb_status, SRB_STATUS_SUCCESS);
        insert_ms();
        for (int i = 0; i < 50 && !ready(d[1]); i++)
            tav_delay_ms(100);
        EXPECT_TRUE(ready(d[1]));
        // And the other way round: the Memory Stick keeps its power when the SD card goes.
        remove_card();
        for (int i = 0; i < 50 && ready(d[0]); i++)
            tav_delay_ms(100);
        EXPECT_FALSE(ready(d[0]));
        EXPECT_EQ(d[1]->read(2048, 8, 512, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, std::vector<UCHAR>(ms_data[0].begin(), ms_data[0].begin() + 4096));
    }, false); // the fixture's wait looks at LUN 0 only
}

INSTANTIATE_TEST_SUITE_P(Chips, MsTwoLunsChips,
                         ::testing::Values(TwoLunCase{ChipId::kc31, "ms-pro-hg"}, TwoLunCase{ChipId::kc41, "ms-pro"},
                                           TwoLunCase{ChipId::kc31a, "ms-xc"}));
// (kc61b serves one card of its slot pair: with both seated its card-detect step keeps the
// Memory Stick, so it has no row here.)

// A Memory Stick whose every reset fails beside a working SD card: the failed card's slot
// power step leaves the shared switch on, so the SD card keeps serving.
TEST_F(MsTwoLuns, FailedMemoryStickLeavesTheSdCardServing)
{
    reader_test::ReaderSetup setup;
    setup.parameters = "\"VendorLunMode\"=dword:00000001\n";
    hwsim::cards::MsProfile refused = profile("ms-pro");
    refused.type = 2;
    run_ms(setup, refused, [&] {
        insert_card();
        std::vector<ntsim_test::StandInDisk*> d = disks();
        ASSERT_EQ(d.size(), 2u);
        for (int i = 0; i < 50 && !ready(d[0]); i++)
            tav_delay_ms(100);
        ASSERT_TRUE(ready(d[0]));
        remove_ms();
        for (int i = 0; i < 50 && (ms_record()->flags & FAIL_RESET); i++)
            tav_delay_ms(100);
        insert_ms(); // another round of failing resets, now beside the working SD card
        for (int i = 0; i < 50 && !(ms_record()->flags & FAIL_RESET); i++)
            tav_delay_ms(100);
        EXPECT_TRUE(ms_record()->flags & FAIL_RESET);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_TRUE(chip().sd_slot_powered());
            EXPECT_TRUE(card().conditions().powered);
        }
        EXPECT_FALSE(ready(d[1]));
        const std::vector<UCHAR> data = pattern(64 * 512, 11);
        ASSERT_EQ(d[0]->write(300, data, 512).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(300, ULONG(data.size())), data);
        remove_card();
    }, false);
}

// kc41a arms over-current detection per powered card and shares pad register 0xFD63 between
// the slots: a Memory Stick coming and going beside a working SD card leaves the SD pull
// value and the SD card's over-current protection in place.
TEST_F(MsTwoLuns, Kc41aMemoryStickLeavesTheSdCardsPadAndProtection)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc41a;
    setup.parameters = "\"VendorLunMode\"=dword:00000001\n";
    run_ms(setup, profile("ms-pro"), [&] {
        insert_card();
        std::vector<ntsim_test::StandInDisk*> d = disks();
        ASSERT_EQ(d.size(), 2u);
        ASSERT_TRUE(wait_disks({d[0], d[1]}));
        const auto sd_pad = [&] {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            return chip().regs().peek(0xFD63);
        };
        EXPECT_EQ(sd_pad(), 0xAA); // the SD card came up after the Memory Stick
        remove_ms();
        EXPECT_TRUE(wait_disks({d[1]}, false));
        EXPECT_EQ(sd_pad(), 0xAA);
        insert_ms();
        ASSERT_TRUE(wait_disks({d[1]}));
        EXPECT_EQ(sd_pad(), 0xAA);
        remove_ms();
        ASSERT_TRUE(wait_disks({d[1]}, false));
        // The disk hears of the removal at once; the short comes once the polling pass has
        // released the stick.
        ASSERT_TRUE(wait_for([&] { return !(ms_record()->flags & CARD_INSERTED); }, 3000));

        // A short on the SD card still running is seen and cuts it.
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().inject_over_current(true);
        }
        ::card* sd = cm_get_card(core()->cm, CARD_CLASS_SD);
        EXPECT_TRUE(wait_for([&] { return (sd->flags & CARD_OVER_CURRENT) != 0; }, 3000));
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_FALSE(chip().sd_slot_powered());
    }, false);
}

// The settings decide the layout, and the LUN map must give each card class a LUN of 0..n-1:
// kc42's map (SD on 2, Memory Stick on 1) would leave LUN 0 without a card class.
struct OneLunCase {
    const char* name;
    ChipId chip;
    const char* parameters;
};

class MsOneLun : public MsTwoLuns, public ::testing::WithParamInterface<OneLunCase> {};

TEST_P(MsOneLun, BothClassesShareLunZero)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam().chip;
    setup.parameters = GetParam().parameters;
    run_ms(setup, profile("ms-pro"), [&] {
        EXPECT_EQ(disks().size(), 1u);
        EXPECT_EQ(ms_record()->lun, 0);
        EXPECT_EQ(cm_get_card(core()->cm, CARD_CLASS_SD)->lun, 0);
        EXPECT_EQ(core()->lun_mode, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, MsOneLun,
                         ::testing::Values(OneLunCase{"NoSetting", ChipId::kc31, ""},
                                           OneLunCase{"OtherValue", ChipId::kc41, "\"VendorLunMode\"=dword:00000002\n"},
                                           OneLunCase{"MapWithAGap", ChipId::kc42, "\"VendorLunMode\"=dword:00000001\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
