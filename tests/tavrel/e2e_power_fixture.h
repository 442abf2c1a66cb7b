// A started reader for the power tests: data patterns, the identifications the card saw,
// and the device power state the reader reported.
#pragma once

#include <mutex>
#include <vector>

#include <ntsim/power_host.h>

#include "reader_fixture.h"
#include "tavrel/core/cr.h"
#include "tavrel/frame/power.h"

namespace power_test {

class PowerReaderTest : public reader_test::ReaderTest {
protected:
    static std::vector<UCHAR> pattern(size_t n, int seed)
    {
        std::vector<UCHAR> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = UCHAR(i * 13 + seed + (i >> 9));
        return v;
    }
    // CMD2 (ALL_SEND_CID) sent to the card so far: one per identification.
    size_t identifications()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        size_t n = 0;
        for (const auto& e : chip().journal().entries())
            n += e.access == hwsim::kc::Access::sd_command && e.addr == 2;
        return n;
    }
    DEVICE_POWER_STATE reported() { return ntsim::power::reported_device_state(ext()->Self); }
    // Virtual time without requests until the ladder reached its power-saving level in D0.
    bool settle()
    {
        return wait_for([&] {
            const cr* c = ext()->cr;
            return ext()->DevPower == PowerDeviceD0 && ext()->PowerTokenHeld == 0 && c != nullptr &&
                   (c->pm_level == PM_LEVEL_SAVING || c->pm_level == PM_LEVEL_SAVING_MAX);
        });
    }
};

} // namespace power_test
