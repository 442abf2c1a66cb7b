// A started kc31 or kc31a reader with an SD/MMC card model, as the I/O road sees it: the
// card inserted and identified, requests through
// the child disk, and what reached the card read from the chip's journal.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "reader_fixture.h"
#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"

namespace e2e_sd {

using hwsim::cards::CardProfile;
using SdCommand = std::pair<uint32_t, uint32_t>; // index, argument

class SdReaderTest : public reader_test::ReaderTest {
protected:
    // Starts the reader with an empty slot, lets `configure` change its options, inserts the
    // card, waits until it is ready and runs `body`.
    void run_sd(reader_test::ReaderSetup setup, const std::function<void()>& body,
                const std::function<void(cr*)>& configure = {})
    {
        setup.card_inserted = false;
        run_reader(setup, [&] {
            if (configure)
                configure(core());
            insert_card();
            ASSERT_TRUE(wait_ready()) << "the card never became ready";
            body();
        });
    }

    cr* core() { return ext()->cr; }
    ::card* sd_record() { return cm_get_card(core()->cm, CARD_CLASS_SD); }
    sd_card* sd() { return static_cast<sd_card*>(sd_record()->extra); }

    // The driver noticed the card's removal within `ms` of virtual time: the disk hears of
    // it at once, and the polling pass has released the card.
    bool wait_gone(ULONG ms = 3000)
    {
        for (ULONG waited = 0; waited <= ms; waited += 100) {
            if (test_unit_ready().srb_status != SRB_STATUS_SUCCESS && !(sd_record()->flags & CARD_INSERTED))
                return true;
            tav_delay_ms(100);
        }
        return false;
    }

    // Journal position, and the commands the card was sent since one.
    size_t mark()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().journal().entries().size();
    }
    std::vector<SdCommand> commands_since(size_t from, std::initializer_list<uint32_t> only = {})
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        std::vector<SdCommand> out;
        const auto& all = chip().journal().entries();
        for (size_t i = from; i < all.size(); i++) {
            if (all[i].access != hwsim::kc::Access::sd_command)
                continue;
            bool wanted = only.size() == 0;
            for (uint32_t index : only)
                wanted |= all[i].addr == index;
            if (wanted)
                out.push_back({all[i].addr, all[i].value});
        }
        return out;
    }

    // `length` bytes from block `lba` as the card returns them (its write cache included).
    std::vector<UCHAR> card_view(ULONG lba, ULONG length)
    {
        std::vector<UCHAR> bytes(length);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        card().read_through_cache(ULONGLONG(lba) * reader_test::BLOCK, bytes.data(), length);
        return bytes;
    }

    static std::vector<UCHAR> pattern(size_t n, int seed)
    {
        std::vector<UCHAR> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = UCHAR(i * 29 + seed + (i >> 9));
        return v;
    }

    // `blocks` blocks of pattern `seed` written at `lba` through the disk, read back through
    // it and found on the card.
    void write_and_read_back(ULONG lba, int seed, USHORT blocks = 64)
    {
        const std::vector<UCHAR> data = pattern(size_t(blocks) * reader_test::BLOCK, seed);
        ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << seed;
        std::vector<UCHAR> got;
        ASSERT_EQ(read(lba, blocks, &got).srb_status, SRB_STATUS_SUCCESS) << seed;
        EXPECT_EQ(got, data) << seed;
        EXPECT_EQ(card_bytes(lba, ULONG(data.size())), data) << seed;
    }
};

} // namespace e2e_sd
