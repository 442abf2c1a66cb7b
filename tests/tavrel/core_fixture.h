// A started reader's core on the simulated machine, for the core's tests: one kc chip
// below a root port, a function device extension with the chip's default parameters,
// a test chip table that fills only what the test asks for, a test transport class
// (the mapped window and a command buffer below 4 GiB), and a stand-in for the I/O
// engine's interrupt service routine and DPC that ends batches, and the PCI bus driver's
// configuration access to the reader.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <hwsim/kc/kc_function.h>
#include <hwsim/machine.h>
#include <hwsim/machine_builder.h>
#include <ids/kc_chips.h>
#include <ntsim/hal_machine.h>
#include <support/sim_test.h>

#include "tavrel/config/device_parameters.h"
#include "tavrel/config/load_parameters.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_events.h"
#include "tavrel/core/cr_regs.h"
#include "tavrel/core/cr_sets.h"
#include "tavrel/core/scsi.h"
#include "tavrel/core/tr_pcie.h"
#include "tavrel/frame/kernel_helpers.h"
#include "tavrel/frame/device_ext.h"

namespace core_test {

using hwsim::kc::ChipId;

// The model of each chip, in the identity table's order.
inline ChipId chip_model(const ids::kc_chip_identity& id)
{
    static const struct {
        uint16_t device_id;
        ChipId model;
    } models[] = {
        {ids::KC31_DEVICE_ID, ChipId::kc31},   {ids::KC41_DEVICE_ID, ChipId::kc41},
        {ids::KC42_DEVICE_ID, ChipId::kc42},   {ids::KC61B_DEVICE_ID, ChipId::kc61b},
        {ids::KC31A_DEVICE_ID, ChipId::kc31a}, {ids::KC41A_DEVICE_ID, ChipId::kc41a},
        {ids::KC42A_DEVICE_ID, ChipId::kc42a}, {ids::KC51_DEVICE_ID, ChipId::kc51},
        {ids::KC53_DEVICE_ID, ChipId::kc53},   {ids::KC32_DEVICE_ID, ChipId::kc32},
    };
    for (const auto& m : models)
        if (m.device_id == id.device_id)
            return m.model;
    ADD_FAILURE() << "no model for " << id.name;
    return ChipId::kc31;
}

// The interrupt enable mask a chip's initialisation programs (done, failed, card changes,
// over-current).
constexpr ULONG TEST_INT_ENABLE = 0x3E400000;

// What the tests make the chip's initialisation do and answer.
struct test_chip {
    bool fill_init_options = true; // false: only the required `init` slot is filled
    int init_result = 0;           // answered after the initialisation's steps
};
inline test_chip g_chip;

// A chip initialisation as the chip modules begin theirs: interrupt enable mask, card
// power off (through the register port: a stuck port fails here), cards already seated.
inline int test_chip_init(cr* c)
{
    c->int_enable = TEST_INT_ENABLE;
    cr_host_write(c, HOST_BIER, c->int_enable);
    const int r = cr_wr_reg(c, REG_CARD_PWR_CTL, 0x13, 0x03);
    if (r != 0)
        return r;
    cr_check_card_in_init(c);
    return g_chip.init_result;
}

inline void test_chip_init_options(cr* c) { cr_init_generic_options(c); }

// The transport class: the fixture's mapped window and a 4 KiB command buffer.
inline int test_tr_init(transport* tr, fdx* fdx)
{
    tr_pcie_extra* x = tr_pcie(tr);
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    x->cmd_buf = static_cast<PUCHAR>(MmAllocateContiguousMemory(HOST_CMD_BUF_SIZE, highest));
    if (x->cmd_buf == nullptr)
        return -12;
    RtlZeroMemory(x->cmd_buf, HOST_CMD_BUF_SIZE);
    x->fdx = fdx;
    x->reg_base = fdx->RegisterWindow;
    x->cmd_buf_pa = ULONG(MmGetPhysicalAddress(x->cmd_buf).QuadPart);
    x->desc_area = x->cmd_buf + HOST_DESC_AREA_OFFSET;
    x->desc_area_pa = x->cmd_buf_pa + HOST_DESC_AREA_OFFSET;
    tr->cmd_buf = x->cmd_buf;
    return 0;
}

inline int test_tr_release(transport* tr)
{
    if (tr_pcie(tr)->cmd_buf != nullptr)
        MmFreeContiguousMemory(tr_pcie(tr)->cmd_buf);
    return 0;
}

inline const transport_class test_transport = {"PCIe", test_tr_init, test_tr_release, {}};

// The reader and its core. The body of `run_started` runs with the core brought up.
class CoreTest : public ntsim_test::SimTest, private hwsim::kc::InterruptOut {
protected:
    hwsim::Machine machine{kernel.scheduler()};
    hwsim::kc::KcFunction* fn = nullptr;
    const ids::kc_chip_identity* chip_id = &ids::KC_CHIPS[0];
    cr_ops ops{};
    cr_set set{};
    Device_Parameters params{};
    fdx ext{};
    KDPC dpc{};
    int isr_count = 0;
    bool forward_interrupts = true; // false: tests call the pre-decoding themselves

    explicit CoreTest(size_t chip_index = 0) { use_chip(chip_index); }
    ~CoreTest() override { ntsim::hal::attach(nullptr); }

    hwsim::kc::Chip& chip() { return fn->chip(); }
    cr* c() { return ext.cr; }

    // Card and fault events from the test body reach the chip under the machine's lock,
    // as the machine's own calls do: the interrupt they raise can then be serviced only
    // after the chip has recorded its line level, so the next event sends its message.
    void insert_sd(hwsim::cards::SdBus* card)
    {
        std::lock_guard<std::recursive_mutex> guard(fn->lock());
        chip().insert_sd(card);
    }
    void remove_sd() { insert_sd(nullptr); }
    // An over-current of the card the test treats as seated, with over-current detection in
    // use: the chip sees one only while its card side draws current and its detection is on,
    // so the slot is powered and the detection set up first as the chip's profile has them
    // (these tests' card protocols and chip modules do neither themselves).
    void inject_over_current(bool sd = true)
    {
        using hwsim::kc::Access;
        constexpr uint16_t CHIP_PWR = 0xFC00;
        constexpr uint8_t OCP_CIRCUIT_OFF = 0x02, DETECT_SD = 0x0C;
        std::lock_guard<std::recursive_mutex> guard(fn->lock());
        hwsim::kc::Chip& k = chip();
        const hwsim::kc::Profile& p = k.profile();
        for (const hwsim::kc::RegCond& on : p.slot_power)
            if (on.mask)
                k.reg_write(on.reg, on.mask, on.value, Access::port_write);
        if (p.chip_power_down.mask)
            k.reg_write(p.chip_power_down.reg, p.chip_power_down.mask, uint8_t(~p.chip_power_down.value),
                        Access::port_write);
        k.reg_write(CHIP_PWR, OCP_CIRCUIT_OFF, 0, Access::port_write);
        const uint8_t detect = sd ? DETECT_SD : p.ocp_detect.ms_enable;
        k.reg_write(p.ocp_clear, detect, detect, Access::port_write);
        if (p.ocp_detect.enable.mask)
            k.reg_write(p.ocp_detect.enable.reg, p.ocp_detect.enable.mask, p.ocp_detect.enable.value,
                        Access::port_write);
        k.inject_over_current(sd);
    }

    // Plugs the chip of the identity table's entry `index` (call before run()).
    void use_chip(size_t index)
    {
        chip_id = &ids::KC_CHIPS[index];
        hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
        fn = &hwsim::plug_below<hwsim::kc::KcFunction>(machine, port, 0, 0, chip_model(*chip_id),
                                                         kernel.scheduler(), machine.memory());
        machine.config_write(1, 0, 0, 0x04, 2, 0x0006); // memory space and bus master
        chip().set_interrupt_out(this);
        ntsim::hal::attach(&machine);
        g_chip = test_chip{};
    }

    // Inside run(): the descriptors, the window, the extension and its parameters.
    void prepare()
    {
        tav_cr_sets_init();
        const cr_set* real = tav_cr_sets_find(chip_id->device_id, chip_id->vendor_id);
        ASSERT_NE(real, nullptr);
        set = *real;
        ops = cr_ops{};
        ops.init = test_chip_init;
        if (g_chip.fill_init_options)
            ops.init_options = test_chip_init_options;
        set.ops = &ops;
        set.transport_class = &test_transport;
        tav_cr_sets_unregister(chip_id->device_id, chip_id->vendor_id);
        ASSERT_EQ(tav_cr_sets_register(&set), 0);

        PHYSICAL_ADDRESS bar0;
        bar0.QuadPart = machine.config_read(1, 0, 0, 0x10, 4) & ~0xFull;
        ext.RegisterWindow = static_cast<PUCHAR>(MmMapIoSpace(bar0, 0x1000, MmNonCached));
        ASSERT_NE(ext.RegisterWindow, nullptr);
        ext.ExtType = EXT_TYPE_FDO;
        ext.BusInterface.Context = this;
        ext.BusInterface.GetBusData = get_bus_data;
        ext.BusInterface.SetBusData = set_bus_data;
        ext.VendorID = chip_id->vendor_id;
        ext.DeviceID = chip_id->device_id;
        ext.SubVendorID = chip_id->subsystem_vendor_id;
        ext.SubSystemID = chip_id->subsystem_id;
        ext.CurrentPara = &params;
        tav_load_dev_parameters(&ext);
        // The card-status pass after a card change is the I/O engine's, which this fixture
        // has not: as with the card-detect thread, the core does not ask for it.
        params.card_detectthread_en = 1;
        tr_pcie_xfer_init(&ext.Xfer);
        KeInitializeDpc(&dpc, batch_dpc, &ext);
    }

    // Tears down as the I/O engine does: interrupts disconnected (queued ones drained) first.
    void finish()
    {
        forward_interrupts = false;
        tav_delay_ms(1);
        tav_cr_uninit_comm(&ext);
        KeRemoveQueueDpc(&dpc);
        tav_cr_sets_uninit();
        MmUnmapIoSpace(ext.RegisterWindow, 0x1000);
    }

    // Brings the core up, runs `body` and tears the core down. `setup` runs between the
    // parameter load and the bring-up; a test that sets the record itself stands for a
    // loaded one, so the first start does not read the extra values over it.
    void run_started(const std::function<void()>& body, const std::function<void()>& setup = {})
    {
        run([&] {
            prepare();
            if (setup) {
                setup();
                ext.Io.ExtraParasLoaded = 1;
            }
            ASSERT_EQ(tav_cr_init_comm(&ext), 0);
            body();
            finish();
        });
    }

    // Journal entries of one kind (and address) since `from`.
    std::vector<hwsim::kc::JournalEntry> journal(hwsim::kc::Access kind, size_t from = 0)
    {
        std::vector<hwsim::kc::JournalEntry> out;
        const auto& all = chip().journal().entries();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].access == kind)
                out.push_back(all[i]);
        return out;
    }
    // The value last written to a chip register through the port or a batch.
    uint8_t reg(uint16_t addr) { return chip().regs().peek(addr); }
    // The reader's configuration writes since `from` (an index of fn->config_writes()) to
    // the bytes at `first`..`last`, as (offset, value).
    std::vector<std::pair<uint16_t, uint32_t>> config_writes(size_t from, uint16_t first, uint16_t last)
    {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        const auto& all = fn->config_writes();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].offset >= first && all[i].offset <= last)
                out.push_back({all[i].offset, all[i].value});
        return out;
    }

private:
    // The I/O engine's ISR as far as batches need it: pre-decode, card and over-current
    // events, and the end of a batch handed to the DPC.
    void message() override
    {
        if (!forward_interrupts)
            return;
        kernel.queue_interrupt(ntsim::hal::kLineIrql, [this] {
            isr_count++;
            cr* cr = ext.cr;
            if (cr == nullptr || cr_pre_handle_interrupt(cr) != 0)
                return;
            cr_process_card_interrupt(cr);
            cr_process_ocp_interrupt(cr);
            const ULONG r = cr->int_reg;
            if (r & (1u << 28 | 1u << 24))
                ext.Xfer.TransferState = TRANS_RESULT_FAIL;
            else if (r & (1u << 29))
                ext.Xfer.TransferState = TRANS_RESULT_OK;
            else
                return;
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
        });
    }
    void set_level(bool) override {}

    // The PCI bus driver's configuration access to the reader (01:00.0), byte by byte.
    static ULONG NTAPI get_bus_data(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length)
    {
        auto* self = static_cast<CoreTest*>(context);
        for (ULONG i = 0; i < length; i++)
            static_cast<PUCHAR>(buffer)[i] = UCHAR(self->machine.config_read(1, 0, 0, uint16_t(offset + i), 1));
        return length;
    }
    static ULONG NTAPI set_bus_data(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length)
    {
        auto* self = static_cast<CoreTest*>(context);
        for (ULONG i = 0; i < length; i++)
            self->machine.config_write(1, 0, 0, uint16_t(offset + i), 1, static_cast<PUCHAR>(buffer)[i]);
        return length;
    }

    static void NTAPI batch_dpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        KeSetEvent(&static_cast<fdx*>(context)->Xfer.TransferDoneEvent, IO_NO_INCREMENT, FALSE);
    }
};

} // namespace core_test
