// A started reader with a Memory Stick card model in its Memory Stick slot (and, when a
// test asks, the SD card model in the SD slot), requests through the child disk, and the
// TPCs that reached the card read from the chip's journal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <hwsim/cards/ms_card.h>

#include "reader_fixture.h"
#include "tavrel/core/cards/ms.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"

namespace e2e_ms {

class MsReaderTest : public reader_test::ReaderTest {
protected:
    // Starts the reader with empty slots, inserts the Memory Stick of profile `ms` (after
    // `prepare`, when given, armed it), waits until it is ready and runs `body`.
    void run_ms(reader_test::ReaderSetup setup, const hwsim::cards::MsProfile& ms, const std::function<void()>& body,
                bool ready = true, const std::function<void(hwsim::cards::MsCard&)>& prepare = {})
    {
        setup.card_inserted = false;
        ms_ = std::make_unique<hwsim::cards::MsCard>(ms, machine.scheduler());
        if (prepare)
            prepare(*ms_);
        run_reader(setup, [&] {
            insert_ms();
            if (ready)
                ASSERT_TRUE(wait_ready()) << "the Memory Stick never became ready: " << trace_tpcs();
            else
                tav_delay_ms(3000);
            body();
            remove_ms();
        });
    }

    static hwsim::cards::MsProfile profile(const char* name)
    {
        hwsim::cards::MsProfile p;
        EXPECT_TRUE(hwsim::cards::builtin_ms_profile(name, &p)) << name;
        return p;
    }

    hwsim::cards::MsCard& ms() { return *ms_; }
    void insert_ms() { seat_ms(ms_.get()); }
    void remove_ms() { seat_ms(nullptr); }
    cr* core() { return ext()->cr; }
    ::card* ms_record() { return cm_get_card(core()->cm, CARD_CLASS_MS); }
    ms_card* ms_block_of() { return static_cast<ms_card*>(ms_record()->extra); }

    std::vector<UCHAR> ms_bytes(ULONG lba, ULONG length)
    {
        std::vector<UCHAR> bytes(length);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        ms_->media().read(ULONGLONG(lba) * 512, bytes.data(), length);
        return bytes;
    }
    hwsim::cards::MsCard::Stats stats()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return ms_->stats();
    }

    std::string trace_tpcs()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        std::string out;
        unsigned n = 0;
        for (const auto& e : chip().journal().entries())
            if (e.access == hwsim::kc::Access::ms_tpc && n++ < 60)
                out += std::to_string(e.addr) + ":" + std::to_string(e.value) + " ";
        out += " flags=" + std::to_string(ms_record()->flags) + " err=" + std::to_string(ms_block_of()->err_code) +
               " type=" + std::to_string(ms_block_of()->ms_type) + " bipr=" + std::to_string(chip().bipr()) +
               " bier=" + std::to_string(chip().bier());
        const trace_msg_ring& ring = core()->trace_ring;
        for (int i = 1; i <= 12; i++) {
            const trace_msg_entry& e = ring.entry[(ring.position - i + TRACE_MSG_RING_SIZE) % TRACE_MSG_RING_SIZE];
            out += std::string(" | ") + e.function + ":" + std::to_string(e.line);
        }
        return out;
    }

    static std::vector<UCHAR> pattern(size_t n, int seed)
    {
        std::vector<UCHAR> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = UCHAR(i * 31 + seed + (i >> 9));
        return v;
    }

private:
    std::unique_ptr<hwsim::cards::MsCard> ms_;
};

} // namespace e2e_ms
