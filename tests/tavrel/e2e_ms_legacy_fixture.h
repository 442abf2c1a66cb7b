// A started reader with a legacy Memory Stick NAND model in its Memory Stick slot, and a
// logical-disk reference model: what the host wrote, to hold against what the card shows
// through the child disk after writes, removals and power losses. RawNandTest holds what
// this fixture and the xD one (e2e_xd_fixture.h) share: runs written and checked, and the
// sweep of a write cut by a power loss at every card operation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hwsim/cards/ms_legacy_card.h>

#include "reader_fixture.h"
#include "tavrel/core/cards/ms.h"
#include "tavrel/core/cards/zone_entry.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"

namespace e2e_ms_legacy {

// The host's view of the card: every sector's expected bytes (erased sectors read 0xFF).
class LogicalDisk {
public:
    explicit LogicalDisk(ULONG sectors = 0) : bytes_(size_t(sectors) * 512, 0xFF) {}
    void wrote(ULONG lba, const std::vector<UCHAR>& data)
    {
        std::copy(data.begin(), data.end(), bytes_.begin() + ptrdiff_t(size_t(lba) * 512));
    }
    std::vector<UCHAR> expected(ULONG lba, ULONG sectors) const
    {
        const auto at = bytes_.begin() + ptrdiff_t(size_t(lba) * 512);
        return std::vector<UCHAR>(at, at + ptrdiff_t(size_t(sectors) * 512));
    }
    // After a write that may have been cut: each sector of the run must hold its old or
    // its new bytes; the model then takes what the card holds. Returns the first sector
    // that holds neither (UINT32_MAX when none).
    ULONG settle(ULONG lba, const std::vector<UCHAR>& written, const std::vector<UCHAR>& shown)
    {
        for (ULONG s = 0; s < written.size() / 512; s++) {
            const auto got = shown.begin() + ptrdiff_t(s * 512);
            const auto old = bytes_.begin() + ptrdiff_t((size_t(lba) + s) * 512);
            const auto fresh = written.begin() + ptrdiff_t(s * 512);
            if (!std::equal(got, got + 512, old) && !std::equal(got, got + 512, fresh))
                return lba + s;
            std::copy(got, got + 512, old);
        }
        return UINT32_MAX;
    }

    // The same for the area `shown` holds from sector 0 on: the cut run as above, every
    // other sector what was written before. Empty when it holds; otherwise what is wrong.
    std::string settle_area(ULONG lba, const std::vector<UCHAR>& written, const std::vector<UCHAR>& shown)
    {
        const auto run_start = shown.begin() + ptrdiff_t(size_t(lba) * 512);
        const auto run_end = run_start + ptrdiff_t(written.size());
        const ULONG end = lba + ULONG(written.size() / 512), area = ULONG(shown.size() / 512);
        if (!std::equal(shown.begin(), run_start, expected(0, lba).begin()))
            return "a sector before the run changed";
        if (!std::equal(run_end, shown.end(), expected(end, area - end).begin()))
            return "a sector after the run changed";
        const ULONG bad = settle(lba, written, std::vector<UCHAR>(run_start, run_end));
        return bad == UINT32_MAX ? "" : "sector " + std::to_string(bad) + " holds neither its old nor its new bytes";
    }

private:
    std::vector<UCHAR> bytes_;
};

// What the raw NAND fixtures (legacy Memory Stick, xD) share: runs written through the
// child disk into the host's model, and read back against it.
class RawNandTest : public reader_test::ReaderTest {
protected:
    struct DiskRun {
        ULONG lba, count;
    };
    // The driver's last failure points and the card's own words, for messages.
    virtual std::string failures() = 0;
    // The card out of the slot until the driver let it go, then back in and ready.
    virtual bool reinsert() = 0;
    // Arms a power loss on the card after `n` of its operations (0: none).
    virtual void lose_power_after(unsigned n) = 0;
    // Whether the armed power loss struck; disarmed either way.
    virtual bool power_was_lost() = 0;

    // `data` written at `lba` with the power lost after `n` card operations. `*cut` false:
    // the write ran whole (noted in `disk`); true: it was cut, the card came back, and the
    // area from sector 0 holds the run's sectors old or new and every other one as before
    // (the model then takes what the card shows).
    void write_cut_by_power_loss(LogicalDisk& disk, ULONG area, ULONG lba, const std::vector<UCHAR>& data, unsigned n,
                                 bool* cut)
    {
        lose_power_after(n);
        const bool ok = write(lba, data).srb_status == SRB_STATUS_SUCCESS;
        *cut = power_was_lost();
        if (!*cut) {
            ASSERT_TRUE(ok) << "n=" << n << failures();
            disk.wrote(lba, data);
            return;
        }
        ASSERT_TRUE(reinsert()) << "n=" << n << failures();
        std::vector<UCHAR> shown;
        ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
        ASSERT_EQ(disk.settle_area(lba, data, shown), "") << "n=" << n;
    }

    // A write of `count` sectors at `lba` cut by a power loss after every card operation in
    // turn, on this shard's cut points (n = shard + 1, + 4, ... below `limit`): before each
    // cut write, the `settled` run is written whole (a pattern of its own each time).
    // `*cuts`: the writes cut before one ran whole.
    void sweep_power_losses(LogicalDisk& disk, ULONG area, const DiskRun& settled, ULONG lba, ULONG count,
                            unsigned shard, unsigned limit, std::vector<UCHAR> (*pattern)(size_t, int), unsigned* cuts)
    {
        *cuts = 0;
        for (unsigned n = shard + 1; n < limit; n += 4) {
            ASSERT_NO_FATAL_FAILURE(write_runs(disk, {settled}, int(n + 5000), pattern)) << "n=" << n;
            bool cut = false;
            ASSERT_NO_FATAL_FAILURE(
                write_cut_by_power_loss(disk, area, lba, pattern(count * 512, int(n + 1)), n, &cut));
            if (!cut)
                return;
            ++*cuts;
        }
    }

    // Writes each run (`pattern` seeded from `seed` on, one seed a run) and notes it in `disk`.
    void write_runs(LogicalDisk& disk, const std::vector<DiskRun>& runs, int seed,
                    std::vector<UCHAR> (*pattern)(size_t, int))
    {
        for (const DiskRun& r : runs) {
            const std::vector<UCHAR> data = pattern(r.count * 512, seed++);
            ASSERT_EQ(write(r.lba, data).srb_status, SRB_STATUS_SUCCESS) << r.lba << failures();
            disk.wrote(r.lba, data);
        }
    }
    // Every run reads back as the model holds it.
    void check_runs(const LogicalDisk& disk, const std::vector<DiskRun>& runs, const char* when)
    {
        for (const DiskRun& r : runs) {
            std::vector<UCHAR> back;
            ASSERT_EQ(read(r.lba, USHORT(r.count), &back).srb_status, SRB_STATUS_SUCCESS) << when << failures();
            EXPECT_EQ(back, disk.expected(r.lba, r.count)) << when << " lba " << r.lba;
        }
    }
};

class MsLegacyReaderTest : public RawNandTest {
protected:
    static hwsim::cards::MsLegacyProfile profile(const char* name)
    {
        hwsim::cards::MsLegacyProfile p;
        EXPECT_TRUE(hwsim::cards::builtin_ms_legacy_profile(name, &p)) << name;
        return p;
    }

    // Starts the reader with empty slots, inserts the card, waits until it is ready (unless
    // `ready` is false) and runs `body`.
    void run_legacy(reader_test::ReaderSetup setup, const hwsim::cards::MsLegacyProfile& p,
                    const std::function<void()>& body, bool ready = true,
                    const std::function<void(hwsim::cards::MsLegacyCard&)>& craft = nullptr)
    {
        setup.card_inserted = false;
        ms_ = std::make_unique<hwsim::cards::MsLegacyCard>(p, machine.scheduler());
        if (craft)
            craft(*ms_);
        run_reader(setup, [&] {
            insert_ms();
            if (ready)
                ASSERT_TRUE(wait_ready(8000)) << "the legacy Memory Stick never became ready: " << failures();
            else
                tav_delay_ms(3000);
            body();
            remove_ms();
        });
    }

    hwsim::cards::MsLegacyCard& ms() { return *ms_; }
    void insert_ms() { seat_ms(ms_.get()); }
    void remove_ms() { seat_ms(nullptr); }
    // The card out of the slot until the driver let it go, then back in and ready.
    bool reinsert() override
    {
        remove_ms();
        for (int i = 0; i < 50 && (ms_record()->flags & CARD_READY); i++)
            tav_delay_ms(100);
        if (ms_record()->flags & CARD_READY) {
            ADD_FAILURE() << "the driver never let the card go";
            return false;
        }
        insert_ms();
        return wait_ready(8000);
    }
    template <typename F>
    auto with_card(F f)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return f(*ms_);
    }
    void lose_power_after(unsigned n) override
    {
        with_card([n](hwsim::cards::MsLegacyCard& c) { c.lose_power_after(n); });
    }
    bool power_was_lost() override
    {
        return with_card([](hwsim::cards::MsLegacyCard& c) {
            const bool lost = c.lost_power();
            c.lose_power_after(0);
            return lost;
        });
    }

    cr* core() { return ext()->cr; }
    ::card* ms_record() { return cm_get_card(core()->cm, CARD_CLASS_MS); }
    ms_card* ms_block_of() { return static_cast<ms_card*>(ms_record()->extra); }
    zone_entry* segment(ULONG s) { return static_cast<zone_entry*>(ms_block_of()->zone_tbl) + s; }

    std::string failures() override
    {
        std::string out;
        const trace_msg_ring& ring = core()->trace_ring;
        for (int i = 1; i <= 12; i++) {
            const trace_msg_entry& e = ring.entry[(ring.position - i + TRACE_MSG_RING_SIZE) % TRACE_MSG_RING_SIZE];
            out += std::string(" | ") + e.function + ":" + std::to_string(e.line);
        }
        unsigned n = 0;
        for (const auto& e : chip().journal().entries())
            if (e.access == hwsim::kc::Access::ms_tpc && n++ < 80)
                out += " " + std::to_string(e.addr) + ":" + std::to_string(e.value);
        return out + " err=" + std::to_string(ms_block_of()->err_code);
    }

public:
    static std::vector<UCHAR> pattern(size_t n, int seed)
    {
        std::vector<UCHAR> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = UCHAR(i * 7 + seed * 13 + (i >> 9) * 29);
        return v;
    }

private:
    std::unique_ptr<hwsim::cards::MsLegacyCard> ms_;
};

} // namespace e2e_ms_legacy
