// Memory Sticks across system sleep and hibernation, through the whole stack:
// the stick lost power with the reader and is initialised again; the same
// stick keeps its child and its disk without re-enumeration and its bytes; a
// different stick (another identity, or another kind) found at resume is a
// new disk; a stick taken out or put in while asleep is seen as such. Runtime
// D3 with a stick: a read wakes it, a poll that finds the stick's
// re-initialisation after a format pending wakes it too, and the reader stays
// up while the stick formats. Dynamic ASPM is off around the stick's
// initialisation and the formatter's commands.
#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include <hwsim/pci_regs.h>

#include "pq_ms_fixture.h"

namespace {

using hwsim::cards::MsLegacyCard;
using hwsim::cards::MsLegacyProfile;
using hwsim::cards::MsProfile;

class PqMsSleep : public pq_test::PqMsTest {
protected:
    // A stick of kind "pro" or "legacy"; `id` sets its identity (serial).
    hwsim::cards::MsBus* stick(const std::string& kind, uint8_t id)
    {
        if (kind == "pro") {
            MsProfile p;
            EXPECT_TRUE(hwsim::cards::builtin_ms_profile("ms-pro", &p));
            p.card_id[15] = id;
            return make_ms(p);
        }
        MsLegacyProfile p;
        EXPECT_TRUE(hwsim::cards::builtin_ms_legacy_profile("ms-legacy", &p));
        p.card_id[15] = id;
        return make_legacy(p);
    }
    void sleep_and_wake(SYSTEM_POWER_STATE state, const std::function<void()>& while_asleep = {})
    {
        ASSERT_EQ(ntsim::power::set_system_state(state), STATUS_SUCCESS);
        EXPECT_FALSE(reader->powered()) << "sleep keeps only auxiliary power";
        if (while_asleep)
            while_asleep();
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
    }
    // The disk that carries the medium once the re-enumeration after a resume has settled.
    ntsim_test::StandInDisk* settled_disk()
    {
        EXPECT_TRUE(wait_for([&] { return disk() != nullptr && pdx()->ResumeForceRemoveOldDisk == 0; }));
        ntsim_test::StandInDisk* d = disk();
        if (d)
            test_unit_ready(d);
        return d;
    }
};

// The same stick through sleep or hibernation: I/O before and after, byte
// for byte, on the same child and disk; the stick was initialised again.
struct KeptCase {
    const char* name;
    const char* kind;
    SYSTEM_POWER_STATE state;
};
const KeptCase kKept[] = {
        {"pro_s3", "pro", PowerSystemSleeping3},
        {"pro_s4", "pro", PowerSystemHibernate},
        {"legacy_s3", "legacy", PowerSystemSleeping3},
        {"legacy_s4", "legacy", PowerSystemHibernate},
};

class PqMsSleepKept : public PqMsSleep, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(PqMsSleepKept, KeepsItsDiskAndItsBytes)
{
    const KeptCase& c = GetParam();
    plug(hwsim::pq::kPq50C8);
    reader->insert_ms(stick(c.kind, 1));
    run([&] {
        ntsim_test::StandInDisk* before_disk = start_disk({{u"uExtRtMode", 1}});
        ASSERT_NE(before_disk, nullptr);
        const PDEVICE_OBJECT child = children()[0];
        const UCHAR type = pdx()->media_card.card_type;
        const std::vector<UCHAR> data = pattern(48, 3);
        ASSERT_EQ(before_disk->write(200, data, 512).status, STATUS_SUCCESS);
        const size_t mark = journal_mark();

        sleep_and_wake(c.state);
        EXPECT_EQ(pdx()->ms->suspend_card_inserted, 1);
        EXPECT_FALSE(tpcs_seen(mark).empty()) << "the stick was initialised again";
        EXPECT_EQ(pdx()->ResumeForceRemoveOldDisk, 0);
        ASSERT_EQ(children().size(), 1u);
        EXPECT_EQ(children()[0], child) << "the same stick keeps its child";
        EXPECT_EQ(disk(), before_disk) << "and its disk, without re-enumeration";
        EXPECT_EQ(disk()->link(), before_disk->link());
        EXPECT_EQ(pdx()->media_card.card_type, type);
        std::vector<UCHAR> back;
        ASSERT_EQ(before_disk->read(200, 48, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        const std::vector<UCHAR> more = pattern(40, 9);
        ASSERT_EQ(before_disk->write(230, more, 512).status, STATUS_SUCCESS);
        ASSERT_EQ(before_disk->read(200, 70, 512, &back).status, STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 30 * 512, back.begin()));
        EXPECT_TRUE(std::equal(more.begin(), more.end(), back.begin() + 30 * 512));
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(States, PqMsSleepKept, ::testing::ValuesIn(kKept),
                         [](const auto& info) { return std::string(info.param.name); });

// A stick exchanged while the system sleeps: the old disk is reported gone
// and a disk for the new stick takes its place, reading the new stick's
// bytes. The sequence case exchanges a PRO stick for a legacy one and back
// over two sleeps: the PRO stick found at the second resume is new there.
struct SwapCase {
    const char* name;
    std::vector<std::pair<const char*, uint8_t>> sticks; // the first at start, one more per sleep
};
const SwapCase kSwaps[] = {
        {"pro_other_serial", {{"pro", 1}, {"pro", 2}}},
        {"legacy_other_serial", {{"legacy", 1}, {"legacy", 2}}},
        {"legacy_to_pro", {{"legacy", 1}, {"pro", 1}}},
        {"pro_legacy_pro", {{"pro", 1}, {"legacy", 1}, {"pro", 1}}},
};

class PqMsSleepSwap : public PqMsSleep, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(PqMsSleepSwap, NewStickIsANewDisk)
{
    const SwapCase& c = GetParam();
    plug(hwsim::pq::kPq20);
    std::vector<hwsim::cards::MsBus*> sticks;
    for (const auto& s : c.sticks)
        sticks.push_back(stick(s.first, s.second));
    reader->insert_ms(sticks[0]);
    run([&] {
        ASSERT_NE(start_disk({{u"uExtRtMode", 1}}), nullptr);
        for (size_t i = 1; i < sticks.size(); ++i) {
            SCOPED_TRACE(i);
            // A mark on the disk of the stick in the slot.
            const std::vector<UCHAR> mark = pattern(4, unsigned(10 + i));
            ASSERT_EQ(disk()->write(0, mark, 512).status, STATUS_SUCCESS);
            const std::u16string old_disk = disk()->link();
            sleep_and_wake(PowerSystemSleeping3, [&] {
                reader->remove_ms();
                reader->insert_ms(sticks[i]);
            });
            ntsim_test::StandInDisk* d = settled_disk();
            ASSERT_NE(d, nullptr);
            EXPECT_NE(d->link(), old_disk) << "the old disk was removed and a new one came";
            std::vector<UCHAR> back;
            ASSERT_EQ(d->read(0, 4, 512, &back).status, STATUS_SUCCESS);
            EXPECT_NE(back, mark) << "the new stick's bytes, not the old one's";
            const std::vector<UCHAR> data = pattern(8, unsigned(20 + i));
            ASSERT_EQ(d->write(16, data, 512).status, STATUS_SUCCESS);
            ASSERT_EQ(d->read(16, 8, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
        }
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Swaps, PqMsSleepSwap, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

// A stick taken out while asleep: its medium is gone at resume and the child
// is reported missing; one put in while asleep gets a child and a disk.
TEST_F(PqMsSleep, StickTakenOutOrPutInWhileAsleep)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::MsBus* pro = stick("pro", 1);
    reader->insert_ms(pro);
    run([&] {
        ASSERT_NE(start_disk({{u"uExtRtMode", 1}}), nullptr);
        sleep_and_wake(PowerSystemSleeping3, [&] { reader->remove_ms(); });
        EXPECT_EQ(pdx()->media_card.flags & MEDIA_CARD_PRESENT, 0u);
        EXPECT_EQ(pdx()->media_card.card_type, 0);
        EXPECT_TRUE(wait_for([&] { return children().empty(); })) << "the child is reported missing";

        const std::vector<UCHAR> mark = pattern(2, 4);
        hwsim::cards::MsBus* legacy = stick("legacy", 3);
        sleep_and_wake(PowerSystemHibernate, [&] { reader->insert_ms(legacy); });
        ntsim_test::StandInDisk* d = settled_disk();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(pdx()->media_card.card_type, MS_CARD_TYPE_LEGACY);
        ASSERT_EQ(d->write(7, mark, 512).status, STATUS_SUCCESS);
        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(7, 2, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, mark);
        stop_disk();
    });
}

// Without RT mode the child stays whatever the slot holds: a stick exchanged
// while asleep is reported once as a changed medium on the same disk, which
// then reads the new stick's bytes. The disk's media polling is the first to
// ask after the wake, so it is the one that hears of the change.
TEST_F(PqMsSleep, ExchangedStickIsAChangedMediumWithoutRtMode)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::MsBus* first = stick("pro", 1);
    hwsim::cards::MsCard* second = make_ms([] {
        MsProfile p;
        EXPECT_TRUE(hwsim::cards::builtin_ms_profile("ms-pro-hg", &p));
        return p;
    }());
    const std::vector<UCHAR> mark = pattern(2, 8);
    second->media().write(0, mark.data(), mark.size());
    reader->insert_ms(first);
    run([&] {
        ntsim_test::StandInDisk* d = start_disk();
        ASSERT_NE(d, nullptr);
        const PDEVICE_OBJECT child = children()[0];
        const ULONG changes = d->polling().media_changes();
        sleep_and_wake(PowerSystemSleeping3, [&] {
            reader->remove_ms();
            reader->insert_ms(second);
        });
        ASSERT_EQ(children().size(), 1u);
        EXPECT_EQ(children()[0], child);
        EXPECT_EQ(disk(), d);
        wait_ms(2000);
        EXPECT_EQ(d->polling().media_changes(), changes + 1) << "medium changed, reported once";
        EXPECT_EQ(test_unit_ready(d).status, STATUS_SUCCESS) << "once";
        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(0, 2, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, mark);
        EXPECT_EQ(pdx()->media_card.capacity, second->profile().capacity_sectors());
        stop_disk();
    });
}

// Runtime D3 with a stick in the slot: the idle reader powers down, a READ
// wakes it, the stick is initialised again without the sleep's delay, and the
// disk stays with its bytes.
class PqMsRuntimeD3 : public PqMsSleep, public ::testing::WithParamInterface<const char*> {};

TEST_P(PqMsRuntimeD3, ReadWakesTheReaderAndTheStickKeepsItsDisk)
{
    plug(hwsim::pq::kPq50C8);
    reader->set_bios_setting(0x80); // the firmware allows runtime D3
    reader->insert_ms(stick(GetParam(), 1));
    run([&] {
        ntsim_test::StandInDisk* d =
                start_disk({{u"uExtRtd3Enable", 1}, {u"uExtRtd3IdleTime", 2}, {u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        const std::vector<UCHAR> data = pattern(24, 6);
        ASSERT_EQ(d->write(60, data, 512).status, STATUS_SUCCESS);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "two idle seconds power it down";
        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(60, 24, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
        EXPECT_EQ(disk(), d);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "and it goes down again when idle";
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Sticks, PqMsRuntimeD3, ::testing::Values("pro", "legacy"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace

namespace {

// After a format the stick is initialised again by the next command. A screen
// turned off right after the format's last REQUEST SENSE puts the reader into
// runtime D3 with that initialisation pending; the disk's TEST UNIT READY polls
// are answered there at once at DISPATCH_LEVEL, and the one that finds the
// initialisation pending goes to the power-up work item instead, which wakes
// the reader and initialises the stick below DISPATCH_LEVEL.
TEST_F(PqMsSleep, PollAfterAFormatInRuntimeD3InitialisesTheStickAwake)
{
    plug(hwsim::pq::kPq50C8);
    reader->set_bios_setting(0x80); // the firmware allows runtime D3
    hwsim::cards::MsCard* card = make_ms("ms-pro");
    reader->insert_ms(card);
    run([&] {
        ntsim_test::StandInDisk* d = start_disk({{u"uExtRtd3Enable", 1},
                                                 {u"uExtRtd3IdleTime", 600},
                                                 {u"uExtEnableS0IdleMode", 1},
                                                 {u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(start_format(d, false).status, STATUS_SUCCESS);
        EXPECT_EQ(poll_format(d)[2], 0x00) << "the format completed";
        ASSERT_EQ(pdx()->ms->xMsFormatReinitial, 1);
        ntsim::power::set_display_state(false);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 3000)) << "screen off powers the reader down at once";
        ASSERT_TRUE(wait_for([&] { return pdx()->ms->xMsFormatReinitial == 0; }, 5000))
                << "a poll initialises the stick again";
        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(0, 4, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, std::vector<UCHAR>(4 * 512, 0));
        ntsim::power::set_display_state(true);
        stop_disk();
    });
}

} // namespace

namespace {

constexpr uint32_t kReaderLinkControl = 0x70 + hwsim::pci::PCIE_LINK_CONTROL; // the pq model's PCI Express capability
constexpr uint32_t kAspmMask = 0x03;

// Card work of the card-initialisation thread runs with dynamic ASPM off and
// turns it on at once after: a stick put in is initialised between the two.
TEST_F(PqMsSleep, StickInitialisationRunsWithAspmOff)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::MsCard* card = make_ms("ms-pro");
    run([&] {
        ASSERT_NE(start_disk(), nullptr);
        const size_t mark = journal_mark();
        reader->insert_ms(card);
        ASSERT_TRUE(wait_for([&] { return (pdx()->media_card.flags & MEDIA_CARD_PRESENT) != 0; }));
        const auto entries = reader->journal().entries();
        std::vector<std::pair<char, uint32_t>> seen; // 'A': link control written (ASPM bits), 'T': a TPC
        for (size_t i = std::max(mark, entries.first()); i < entries.size(); ++i) {
            const auto& e = entries[i];
            if (e.access == hwsim::pq::Access::config_write && e.addr == kReaderLinkControl)
                seen.push_back({'A', e.value & kAspmMask});
            else if (e.access == hwsim::pq::Access::ms_tpc && (seen.empty() || seen.back().first != 'T'))
                seen.push_back({'T', 0});
        }
        const auto first_tpc = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == 'T'; });
        ASSERT_NE(first_tpc, seen.end());
        ASSERT_NE(first_tpc, seen.begin()) << "ASPM was not switched off before the stick's TPCs";
        EXPECT_EQ(std::prev(first_tpc)->second, 0u) << "ASPM off during the initialisation";
        EXPECT_EQ(seen.back().first, 'A');
        EXPECT_NE(seen.back().second, 0u) << "ASPM on again after it";
        stop_disk();
    });
}

// The card-initialisation thread follows a stick's format with the idle timer
// stopped: the reader stays up while the card formats, however long no
// request comes, and goes down once the format is over.
TEST_F(PqMsSleep, ReaderStaysUpWhileTheStickFormats)
{
    plug(hwsim::pq::kPq50C8);
    reader->set_bios_setting(0x80); // the firmware allows runtime D3
    hwsim::cards::MsProfile profile;
    ASSERT_TRUE(hwsim::cards::builtin_ms_profile("ms-pro", &profile));
    profile.format_steps = 40; // some twelve seconds
    reader->insert_ms(make_ms(profile));
    run([&] {
        ntsim_test::StandInDisk* d =
                start_disk({{u"uExtRtd3Enable", 1}, {u"uExtRtd3IdleTime", 2}, {u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(start_format(d, true).status, STATUS_SUCCESS);
        EXPECT_FALSE(wait_for([&] { return in_runtime_d3(); }, 8000)) << "powered down while the stick formats";
        EXPECT_EQ(poll_format(d)[2], 0x00) << "the format completed";
        EXPECT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "idle after the format";
        stop_disk();
    });
}

// With the formatter setting the commands the driver answers for a stick run
// with dynamic ASPM off and turn it on again at once; the disk's TEST UNIT
// READY polls leave the link alone.
TEST_F(PqMsSleep, FormatterCommandsRunWithAspmOff)
{
    plug(hwsim::pq::kPq20);
    reader->insert_ms(make_ms("ms-pro"));
    run([&] {
        ntsim_test::StandInDisk* d = start_disk();
        ASSERT_NE(d, nullptr);
        wait_ms(500);
        const auto link_writes = [&](size_t from) {
            std::vector<uint32_t> out;
            const auto entries = reader->journal().entries();
            for (size_t i = std::max(from, entries.first()); i < entries.size(); ++i)
                if (entries[i].access == hwsim::pq::Access::config_write && entries[i].addr == kReaderLinkControl)
                    out.push_back(entries[i].value & kAspmMask);
            return out;
        };
        size_t mark = journal_mark();
        EXPECT_EQ(test_unit_ready(d).status, STATUS_SUCCESS);
        EXPECT_TRUE(link_writes(mark).empty()) << "TEST UNIT READY switched ASPM";

        mark = journal_mark();
        std::vector<UCHAR> inquiry(36);
        EXPECT_EQ(d->execute({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, SRB_FLAGS_DATA_IN, &inquiry, 36).status, STATUS_SUCCESS);
        const std::vector<uint32_t> writes = link_writes(mark);
        ASSERT_GE(writes.size(), 2u);
        EXPECT_EQ(writes.front(), 0u) << "ASPM off for the command";
        EXPECT_NE(writes.back(), 0u) << "and on again after it";
        stop_disk();
    });
}

} // namespace
