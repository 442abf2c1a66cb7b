// A started reader with a legacy Memory Stick NAND model in its Memory Stick slot, and a
// logical-disk reference model: what the host wrote, to hold against what the card shows
// through the child disk after writes, removals and power losses.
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

class MsLegacyReaderTest : public reader_test::ReaderTest {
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
    void insert_ms()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().insert_ms(ms_.get());
    }
    void remove_ms()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().remove_ms();
    }
    // The card out of the slot until the driver let it go, then back in and ready.
    bool reinsert()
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

    cr* core() { return ext()->cr; }
    ::card* ms_record() { return cm_get_card(core()->cm, CARD_CLASS_MS); }
    ms_card* ms_block_of() { return static_cast<ms_card*>(ms_record()->extra); }
    zone_entry* segment(ULONG s) { return static_cast<zone_entry*>(ms_block_of()->zone_tbl) + s; }

    std::string failures()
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
