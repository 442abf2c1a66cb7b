// A reader brought up with a chip module's own operation tables (the core fixture's test
// transport carries the batches): kc31 or kc31a, or any chip with the module given.
#pragma once

#include "core_fixture.h"
#include "tavrel/core/cards/sd.h"
#include "tavrel/host/chip_modules.h"

namespace kc31_test {

constexpr size_t KC31 = 0; // entries of ids::KC_CHIPS
constexpr size_t KC31A = 4;

class ChipModuleTest : public core_test::CoreTest {
protected:
    ChipModuleTest(size_t chip, const cr_chip_module& module) : CoreTest(chip), module_(&module) {}

    // Configuration dword of the reader (bus 1, device 0, function 0), before the start.
    void set_config(uint16_t offset, uint32_t value) { chip().config().write32(0, offset, value, 0xF); }
    uint32_t config(uint16_t offset) { return machine.config_read(1, 0, 0, offset, 4); }

    // Main power off and on again, as the bus driver does it for D3cold: the header the
    // operating system saved (BAR 0, command) is written back once power returned.
    void main_power_off()
    {
        bar0_ = machine.config_read(1, 0, 0, 0x10, 4);
        command_ = machine.config_read(1, 0, 0, 0x04, 2);
        machine.set_main_power(1, 0, 0, false);
        tav_delay_ms(10);
    }
    void main_power_on()
    {
        machine.set_main_power(1, 0, 0, true);
        machine.config_write(1, 0, 0, 0x10, 4, bar0_);
        machine.config_write(1, 0, 0, 0x04, 2, command_);
    }
    void d3cold_cycle()
    {
        main_power_off();
        main_power_on();
    }
    uint8_t cfg8(uint16_t at) { return uint8_t(fn->peek_config(at, 1)); }

    // Brings the core up with the chip's own tables; `tune` adjusts the parameters first.
    void run_chip(const std::function<void()>& body, const std::function<void(Device_Parameters&)>& tune = {})
    {
        run([&] {
            prepare();
            set.ops = module_->ops;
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
    const cr_chip_module* module_;
    uint32_t bar0_ = 0, command_ = 0;
};

class Kc31Test : public ChipModuleTest {
protected:
    explicit Kc31Test(size_t chip = KC31) : ChipModuleTest(chip, chip == KC31A ? kc31a_module : kc31_module) {}
};

} // namespace kc31_test
