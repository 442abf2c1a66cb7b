// A kc31 or kc31a reader brought up with the chip module's own operation tables (the
// core fixture's test transport carries the batches).
#pragma once

#include "core_fixture.h"
#include "tavrel/core/cards/sd.h"
#include "tavrel/host/chip_modules.h"

namespace kc31_test {

constexpr size_t KC31 = 0; // entries of ids::KC_CHIPS
constexpr size_t KC31A = 4;

class Kc31Test : public core_test::CoreTest {
protected:
    explicit Kc31Test(size_t chip = KC31) : CoreTest(chip), kc31a_(chip == KC31A) {}

    // Configuration dword of the reader (bus 1, device 0, function 0), before the start.
    void set_config(uint16_t offset, uint32_t value) { chip().config().write32(0, offset, value, 0xF); }
    uint32_t config(uint16_t offset) { return machine.config_read(1, 0, 0, offset, 4); }

    // Brings the core up with the chip's own tables; `tune` adjusts the parameters first.
    void run_chip(const std::function<void()>& body, const std::function<void(Device_Parameters&)>& tune = {})
    {
        run([&] {
            prepare();
            set.ops = (kc31a_ ? kc31a_module : kc31_module).ops;
            if (tune) {
                tune(params);
                ext.Io.ExtraParasLoaded = 1; // the tuned record stands for a loaded one
            }
            ASSERT_EQ(tav_cr_init_comm(&ext), 0);
            body();
            finish();
        });
    }

private:
    bool kc31a_;
};

} // namespace kc31_test
