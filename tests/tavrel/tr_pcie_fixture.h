// The transport on the simulated machine: one kc chip below a root port with a stub SD
// card seated, a chip context and a "PCIe" transport wired together by hand (no chip
// operation filled, so the core defaults run), the host command buffer in a common
// buffer of the reader's DMA adapter, and a stand-in for the I/O engine's interrupt
// service routine and DPC: the routine records the transfer result from the reader's
// pending bits and the DPC hands it to tr_pcie_dpc_transfer under DpcLock.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <hwsim/kc/kc_function.h>
#include <hwsim/machine.h>
#include <hwsim/machine_builder.h>
#include <ids/kc_chips.h>
#include <ntsim/dma_internal.h>
#include <ntsim/hal_machine.h>
#include <support/sim_test.h>
#include <nt/common.h>

#include "../hwsim/kc_fixture.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_set.h"
#include "tavrel/core/tr_pcie.h"
#include "tavrel/frame/device_ext.h"

namespace tr_test {

using hwsim::kc::Access;
using hwsim::kc::ChipId;
using hwsim::kc::JournalEntry;

constexpr ULONG BIPR_DATA_ERROR = 1u << 24;
constexpr ULONG BIPR_BATCH_FAIL = 1u << 28;
constexpr ULONG BIPR_DONE = 1u << 29;
constexpr ULONG BIPR_CHUNK_DONE = 1u << 30;
// What the chip initialisation enables for transfers (chunk-done is the transport's).
constexpr ULONG TEST_BIER = BIPR_DATA_ERROR | BIPR_BATCH_FAIL | BIPR_DONE;

inline ULONG rd(USHORT a) { return host_cmd_word(HOST_CMD_READ, a, 0, 0); }
inline ULONG wr(USHORT a, UCHAR m, UCHAR v) { return host_cmd_word(HOST_CMD_WRITE, a, m, v); }
inline ULONG ck(USHORT a, UCHAR m, UCHAR v) { return host_cmd_word(HOST_CMD_CHECK, a, m, v); }

inline USHORT device_id_of(ChipId id)
{
    static const struct {
        ChipId model;
        USHORT device_id;
    } ids[] = {{ChipId::kc31, ids::KC31_DEVICE_ID},   {ChipId::kc41, ids::KC41_DEVICE_ID},
               {ChipId::kc42, ids::KC42_DEVICE_ID},   {ChipId::kc61b, ids::KC61B_DEVICE_ID},
               {ChipId::kc31a, ids::KC31A_DEVICE_ID}, {ChipId::kc41a, ids::KC41A_DEVICE_ID},
               {ChipId::kc42a, ids::KC42A_DEVICE_ID}, {ChipId::kc51, ids::KC51_DEVICE_ID},
               {ChipId::kc53, ids::KC53_DEVICE_ID},   {ChipId::kc32, ids::KC32_DEVICE_ID}};
    for (const auto& row : ids)
        if (row.model == id)
            return row.device_id;
    return 0;
}

constexpr ULONG REQUEST_TAG = NT_TAG("Test");

// A non-paged request buffer with its MDL, installed as the transfer's current buffer.
struct RequestBuffer {
    PUCHAR data = nullptr;
    PMDL mdl = nullptr;
    ULONG length = 0;
};

class TrPcieTest : public ntsim_test::SimTest {
protected:
    hwsim::Machine machine{kernel.scheduler()};
    hwsim::kc::KcFunction* fn = nullptr;
    kctest::StubCard card;
    ChipId model;
    DEVICE_OBJECT dma_device{};
    fdx ext{};
    cr_ops ops{};
    cr* c = nullptr;
    transport* tr = nullptr;
    PDMA_ADAPTER adapter = nullptr;
    PHYSICAL_ADDRESS cmd_buf_la{};
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc{};
    int chunk_interrupts = 0;

    explicit TrPcieTest(ChipId id = ChipId::kc31) : model(id)
    {
        hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
        fn = &hwsim::plug_below<hwsim::kc::KcFunction>(machine, port, 0, 0, id, kernel.scheduler(),
                                                         machine.memory());
        machine.config_write(1, 0, 0, 0x04, 2, 0x0006); // memory space and bus master
        card.store.resize(2 << 20);
        {
            std::lock_guard<std::recursive_mutex> guard(fn->lock());
            fn->chip().insert_sd(&card);
        }
        ntsim::hal::attach(&machine);
    }
    ~TrPcieTest() override { ntsim::hal::attach(nullptr); }

    hwsim::kc::Chip& chip() { return fn->chip(); }
    // The chip's next command batch never ends (nor the transfer behind it).
    void hang_next_batch()
    {
        std::lock_guard<std::recursive_mutex> guard(fn->lock());
        chip().set_batch_fault(hwsim::kc::Chip::BatchFault::hang);
    }
    tr_pcie_xfer& xfer() { return ext.Xfer; }
    Device_Parameters& params() { return ext.Device_Parameters; }

    // Runs `body` with the transport up; everything is given back afterwards.
    void with_transport(const std::function<void()>& body)
    {
        run([&] {
            bring_up();
            body();
            tear_down();
        });
    }

    void bring_up()
    {
        PHYSICAL_ADDRESS bar0;
        bar0.QuadPart = machine.config_read(1, 0, 0, 0x10, 4) & ~0xFull;
        ext.RegisterWindow = static_cast<PUCHAR>(MmMapIoSpace(bar0, 0x1000, MmNonCached));
        ASSERT_NE(ext.RegisterWindow, nullptr);
        ext.ExtType = EXT_TYPE_FDO;
        ext.DeviceState = Working;
        ext.DevPower = TAV_DEVICE_POWER_D0;
        ext.CurrentPara = &ext.Device_Parameters;

        DEVICE_DESCRIPTION description{};
        description.Version = DEVICE_DESCRIPTION_VERSION2;
        description.Master = TRUE;
        description.ScatterGather = TRUE;
        description.Dma32BitAddresses = TRUE;
        description.MaximumLength = 0x200000;
        ULONG registers = 0;
        adapter = IoGetDmaAdapter(&dma_device, &description, &registers);
        ASSERT_NE(adapter, nullptr);

        c = cr_alloc(0);
        tr = transport_alloc(sizeof(tr_pcie_extra));
        ASSERT_NE(c, nullptr);
        ASSERT_NE(tr, nullptr);
        c->tr = tr;
        c->fdx = &ext;
        c->ops = &ops;
        c->device_id = device_id_of(model);
        tr->cr = c;
        ext.cr = c;

        auto* buffer = static_cast<PUCHAR>(
            adapter->DmaOperations->AllocateCommonBuffer(adapter, HOST_CMD_BUF_SIZE, &cmd_buf_la, FALSE));
        ASSERT_NE(buffer, nullptr);
        RtlZeroMemory(buffer, HOST_CMD_BUF_SIZE);
        tr_pcie_extra* x = tr_pcie(tr);
        x->fdx = &ext;
        x->reg_base = ext.RegisterWindow;
        x->cmd_buf = buffer;
        x->cmd_buf_pa = cmd_buf_la.LowPart;
        x->desc_area = buffer + HOST_DESC_AREA_OFFSET;
        x->desc_area_pa = cmd_buf_la.LowPart + HOST_DESC_AREA_OFFSET;
        tr->cmd_buf = buffer;

        tr_pcie_xfer_init(&ext.Xfer);
        ext.Xfer.DmaAdapter = adapter;
        ext.Xfer.NumberOfMapRegisters = registers;
        ext.Xfer.DmaDevice = &dma_device;
        KeInitializeDpc(&dpc, transfer_dpc, &ext);
        ASSERT_EQ(IoConnectInterrupt(&interrupt, transfer_isr, this, nullptr,
                                     ntsim::hal::kLineVectorBase + fn->interrupt_line(), ntsim::hal::kLineIrql,
                                     ntsim::hal::kLineIrql, LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
        tr_pcie_host_write(tr, HOST_BIER, TEST_BIER);
    }

    void tear_down()
    {
        tr_pcie_host_write(tr, HOST_BIER, 0);
        IoDisconnectInterrupt(interrupt);
        KeRemoveQueueDpc(&dpc);
        adapter->DmaOperations->FreeCommonBuffer(adapter, HOST_CMD_BUF_SIZE, cmd_buf_la, tr_pcie(tr)->cmd_buf, FALSE);
        transport_release(tr);
        cr_release(c);
        adapter->DmaOperations->PutDmaAdapter(adapter);
        MmUnmapIoSpace(ext.RegisterWindow, 0x1000);
    }

    // The adapter holds no map registers, scatter/gather list or channel, and the
    // transfer record no mapping.
    bool adapter_idle()
    {
        const tr_pcie_xfer& x = ext.Xfer;
        if (x.RegBase != nullptr || x.DmaSgList != nullptr || x.baseregAllocCount != 0)
            return false;
        std::lock_guard<std::mutex> guard(ntsim::hal::dma_lock());
        ntsim::hal::Adapter* a = ntsim::hal::find_adapter("adapter_idle", adapter);
        return a != nullptr && a->registers.empty() && a->lists.empty() && !a->channel_busy;
    }

    // A zeroed request buffer of `length` bytes, installed as the request's buffer.
    RequestBuffer request(ULONG length)
    {
        RequestBuffer b;
        b.length = length;
        b.data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, REQUEST_TAG));
        RtlZeroMemory(b.data, length);
        b.mdl = IoAllocateMdl(b.data, length, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(b.mdl);
        ext.Xfer.pMdl = b.mdl;
        ext.Xfer.CurrentBuffer = b.data;
        ext.Xfer.CurrentUserVa = MmGetMdlVirtualAddress(b.mdl);
        return b;
    }
    void release(RequestBuffer& b)
    {
        ext.Xfer.pMdl = nullptr;
        ext.Xfer.CurrentBuffer = nullptr;
        ext.Xfer.CurrentUserVa = nullptr;
        IoFreeMdl(b.mdl);
        ExFreePoolWithTag(b.data, REQUEST_TAG);
    }

    // Queues `words` as one batch and sends it.
    int batch(const std::vector<ULONG>& words, ULONG timeout_ms = 100)
    {
        queue(words);
        return tr_pcie_send_cmd(tr, TR_CARD_SD, timeout_ms);
    }
    void queue(const std::vector<ULONG>& words)
    {
        tr_pcie_init_cmd(tr);
        for (ULONG w : words)
            tr_pcie_add_cmd(tr, w >> 30, USHORT((w >> 16) & 0x3FFF), UCHAR(w >> 8), UCHAR(w));
    }

    // Slot powered, output and clock on, SD selected, 4-bit bus, 50 MHz (with the supply
    // bits of the chips that have them, and kc51's regulator).
    static std::vector<ULONG> power_words(ChipId chip)
    {
        const UCHAR supply = chip == ChipId::kc53 ? 0x01 : 0x03;
        return {wr(0xFD50, 0x03, 0x00), wr(0xFE75, 0x06, 0x06), wr(0xFD55, 0x04, 0x04),
                wr(0xFD69, 0x04, 0x04), wr(0xFD5C, 0x07, 0x02), wr(0xFC03, 0xFF, 0x26),
                wr(0xFC04, 0xFF, 0x01), wr(0xFDA0, 0x03, 0x01), wr(0xFD71, 0x01, 0x01),
                wr(0xFF70, 0x03, supply), wr(0xFF73, 0x08, 0x08), wr(0xFF71, 0x08, 0x08)};
    }
    void power_card() { ASSERT_EQ(batch(power_words(model)), 0); }

    // The card side of a multi-block transfer through the ring buffer: the DMA length,
    // direction and source, then CMD18 or CMD25 with its end checked.
    static std::vector<ULONG> card_words(int direction, ULONG block, ULONG length)
    {
        const bool read = direction == TR_FROM_CARD;
        const ULONG blocks = length / 512;
        const UCHAR index = read ? 18 : 25;
        return {wr(0xFE21, 0x80, 0x80),
                wr(0xFE28, 0xFF, UCHAR(length)),
                wr(0xFE29, 0xFF, UCHAR(length >> 8)),
                wr(0xFE2A, 0xFF, UCHAR(length >> 16)),
                wr(0xFE2B, 0xFF, UCHAR(length >> 24)),
                wr(0xFE2C, 0x33, read ? 0x23 : 0x21),
                wr(0xFD5B, 0x01, 0x00),
                wr(0xFDA9, 0xFF, UCHAR(0x40 | index)),
                wr(0xFDAA, 0xFF, UCHAR(block >> 24)),
                wr(0xFDAB, 0xFF, UCHAR(block >> 16)),
                wr(0xFDAC, 0xFF, UCHAR(block >> 8)),
                wr(0xFDAD, 0xFF, UCHAR(block)),
                wr(0xFDA1, 0xFF, read ? 0x21 : 0x84),
                wr(0xFDAF, 0xFF, 0x00),
                wr(0xFDB0, 0xFF, 0x02),
                wr(0xFDB1, 0xFF, UCHAR(blocks)),
                wr(0xFDB2, 0xFF, UCHAR(blocks >> 8)),
                wr(0xFDB3, 0xFF, read ? 0x8E : 0x8A),
                ck(0xFDB3, 0x40, 0x40)};
    }

    // Starts the card side without waiting and moves `length` bytes at `buffer`.
    int transfer(int direction, ULONG block, PVOID buffer, ULONG length, ULONG timeout_ms = 1000)
    {
        queue(card_words(direction, block, length));
        tr_pcie_send_cmd_no_wait(tr);
        return tr_pcie_transfer_data(tr, TR_CARD_SD, buffer, length, 0, direction, timeout_ms);
    }

    void fill_card(ULONG block, ULONG length, UCHAR seed)
    {
        for (ULONG i = 0; i < length; i++)
            card.store[block * 512 + i] = UCHAR(i * 7 + seed + (i >> 9));
    }
    bool card_holds(ULONG block, const UCHAR* data, ULONG length)
    {
        return std::equal(data, data + length, card.store.begin() + block * 512);
    }

    // Journal entries of one kind since `from`, read under the machine's lock.
    std::vector<JournalEntry> journal(Access kind, size_t from = 0)
    {
        std::lock_guard<std::recursive_mutex> guard(fn->lock());
        std::vector<JournalEntry> out;
        const auto& all = chip().journal().entries();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].access == kind)
                out.push_back(all[i]);
        return out;
    }
    size_t journal_size()
    {
        std::lock_guard<std::recursive_mutex> guard(fn->lock());
        return chip().journal().entries().size();
    }
    // The values written to one host register since `from`.
    std::vector<ULONG> host_writes(ULONG offset, size_t from = 0)
    {
        std::vector<ULONG> out;
        for (const JournalEntry& e : journal(Access::host_write, from))
            if (e.addr == offset)
                out.push_back(e.value);
        return out;
    }

private:
    // The I/O engine's service routine as far as transfers need it: the reader's own
    // pending bits are cleared and classified, and the DPC finishes the transfer.
    static BOOLEAN NTAPI transfer_isr(PKINTERRUPT, PVOID context)
    {
        auto* t = static_cast<TrPcieTest*>(context);
        const ULONG pending = tr_pcie_host_read(t->tr, HOST_BIPR) & tr_pcie_host_read(t->tr, HOST_BIER);
        if (pending == 0)
            return FALSE;
        tr_pcie_host_write(t->tr, HOST_BIPR, pending);
        tr_pcie_xfer& x = t->ext.Xfer;
        if (x.TransferState != TRANS_NOT_READY)
            return TRUE;
        if (pending & (BIPR_DATA_ERROR | BIPR_BATCH_FAIL)) {
            x.TransferState = TRANS_RESULT_FAIL;
        } else if (pending & BIPR_DONE) {
            x.TransferState = TRANS_RESULT_OK;
        } else if (pending & BIPR_CHUNK_DONE) {
            t->chunk_interrupts++;
        } else {
            return TRUE;
        }
        KeInsertQueueDpc(&t->dpc, nullptr, &t->ext);
        return TRUE;
    }

    static VOID NTAPI transfer_dpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* f = static_cast<fdx*>(context);
        KeAcquireSpinLockAtDpcLevel(&f->Xfer.DpcLock);
        tr_pcie_dpc_transfer(f);
        KeReleaseSpinLockFromDpcLevel(&f->Xfer.DpcLock);
    }
};

} // namespace tr_test
