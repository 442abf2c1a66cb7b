// A started reader of the test chip with the xD slot on (the kc41 descriptor made the xD
// test chip before the start), an xD NAND model in that slot, and the host's logical-disk
// model to hold against what the card shows through the child disk.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <hwsim/cards/xd_card.h>

#include "e2e_ms_legacy_fixture.h"
#include "xd_test_chip.h"

namespace e2e_xd {

using e2e_ms_legacy::LogicalDisk;

class XdReaderTest : public e2e_ms_legacy::RawNandTest {
protected:
    // Starts the test chip with an empty xD slot, inserts a card of `dev_code` (crafted by
    // `craft` first), waits until it is ready (unless `ready` is false) and runs `body`.
    void run_xd(uint8_t dev_code, const std::function<void()>& body, bool ready = true,
                const std::function<void(hwsim::cards::XdCard&)>& craft = nullptr)
    {
        nand_ = std::make_unique<hwsim::cards::XdCard>(dev_code);
        if (craft)
            craft(*nand_);
        reader_test::ReaderSetup setup;
        setup.chip = hwsim::kc::ChipId::kc41;
        setup.card_inserted = false;
        setup.xd_slot = true;
        setup.driver_loaded = [&] { xd_test_chip::register_on_kc41(chip(), function().lock()); };
        run_reader(setup, [&] {
            insert_xd();
            if (ready)
                ASSERT_TRUE(wait_ready(8000)) << "the xD card never became ready: " << failures();
            else
                tav_delay_ms(3000);
            body();
            remove_xd();
        });
    }

    void insert_xd()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().insert_xd(nand_.get());
    }
    void remove_xd()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().remove_xd();
    }
    // The card out of the slot until the driver let it go, then back in and ready.
    bool reinsert() override
    {
        remove_xd();
        if (!wait_for([&] { return !(xd_record()->flags & CARD_READY); }, 5000)) {
            ADD_FAILURE() << "the driver never let the card go";
            return false;
        }
        insert_xd();
        return wait_ready(8000);
    }
    template <typename F>
    auto with_card(F f)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return f(*nand_);
    }

    void lose_power_after(unsigned n) override
    {
        with_card([n](hwsim::cards::XdCard& c) { c.lose_power_after(n); });
    }
    bool power_was_lost() override
    {
        return with_card([](hwsim::cards::XdCard& c) {
            const bool lost = c.lost_power();
            c.lose_power_after(0);
            return lost;
        });
    }

    cr* core() { return ext()->cr; }
    ::card* xd_record() { return cm_get_card(core()->cm, CARD_CLASS_XD); }
    xd_card* xd_block_of() { return static_cast<xd_card*>(xd_record()->extra); }

    std::string failures() override
    {
        std::string out = "flags=" + std::to_string(xd_record()->flags);
        const trace_msg_ring& ring = core()->trace_ring;
        for (int i = 1; i <= 12; i++) {
            const trace_msg_entry& e = ring.entry[(ring.position - i + TRACE_MSG_RING_SIZE) % TRACE_MSG_RING_SIZE];
            out += std::string(" | ") + e.function + ":" + std::to_string(e.line);
        }
        return out;
    }

public:
    static std::vector<UCHAR> pattern(size_t n, int seed)
    {
        std::vector<UCHAR> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = UCHAR(i * 11 + seed * 7 + (i >> 9) * 3);
        return v;
    }

private:
    std::unique_ptr<hwsim::cards::XdCard> nand_;
};

} // namespace e2e_xd
