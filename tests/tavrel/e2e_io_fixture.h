// The started reader of the I/O engine's end-to-end tests: a stub card in the slot and the
// card-class double (e2e_io_card_double.h) in the SD card record, so that cards reset at
// once and every block moves through the real transfer path.
#pragma once

#include "e2e_io_card_double.h"
#include "reader_fixture.h"

namespace io_test {

class IoReaderTest : public reader_test::ReaderTest {
protected:
    kctest::StubCard stub;

    // Starts a reader with an empty slot, installs the double, then inserts the stub card
    // when `insert` says so and waits for it to be ready, and runs `body`.
    void run_with_card(const std::function<void()>& body, const std::string& parameters = "", bool insert = true)
    {
        stub.store.resize(4 << 20);
        reader_test::ReaderSetup setup;
        setup.card_inserted = false;
        setup.slot_card = &stub;
        setup.parameters = parameters;
        run_reader(setup, [&] {
            io_double::install(ext(), &stub);
            if (insert) {
                insert_card();
                ASSERT_TRUE(wait_card(CARD_READY, true));
            }
            body();
        });
    }

    // The SD card record of the reader.
    // Runs `work` on a simulated thread of its own (a second caller); wait for it with join().
    PKTHREAD start(const char* name, std::function<void()> work) { return kernel.start_thread(name, std::move(work)); }
    static void join(PKTHREAD thread) { KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr); }

    // One READ of 8 blocks per entry of `status` (the i-th at LBA 8 i) through the disk,
    // each on a thread of its own; each leaves its final status in its entry.
    std::vector<PKTHREAD> start_reads(std::vector<NTSTATUS>* status)
    {
        std::vector<PKTHREAD> threads;
        ntsim_test::StandInDisk* d = disk();
        for (size_t i = 0; i < status->size(); i++)
            threads.push_back(start("srb", [d, status, i] {
                std::vector<UCHAR> back;
                (*status)[i] = d->read(ULONG(i) * 8, 8, 512, &back).status;
            }));
        return threads;
    }

    // Requests waiting in IoQueue.
    ULONG io_queued()
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext()->IoQueueLock, &irql);
        ULONG n = 0;
        ntsim_test::StandInDisk* d = disk();
        for (PLIST_ENTRY e = ext()->IoQueueHead.Flink; e != &ext()->IoQueueHead; e = e->Flink) {
            const PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            if (d == nullptr || !d->polling().is_poll(irp))
                n++;
        }
        KeReleaseSpinLock(&ext()->IoQueueLock, irql);
        return n;
    }
    // Waits (virtual time) until `n` requests wait in IoQueue.
    bool wait_queued(ULONG n, ULONG timeout_ms = 2000)
    {
        for (ULONG waited = 0; io_queued() != n; waited += 10) {
            if (waited >= timeout_ms)
                return false;
            tav_delay_ms(10);
        }
        return true;
    }

    ::card* sd_record() { return cm_get_card(ext()->cr->cm, CARD_CLASS_SD); }
    // Waits (virtual time) until the card record's `flag` is set or clear.
    bool wait_card(USHORT flag, bool set, ULONG timeout_ms = 5000)
    {
        for (ULONG waited = 0;; waited += 50) {
            if (((sd_record()->flags & flag) != 0) == set)
                return true;
            if (waited >= timeout_ms)
                return false;
            tav_delay_ms(50);
        }
    }

    // The reader's DMA adapter holds no map registers, scatter/gather list or channel, and
    // the transfer record no mapping.
    bool adapter_idle()
    {
        const tr_pcie_xfer& x = ext()->Xfer;
        if (x.RegBase != nullptr || x.DmaSgList != nullptr || x.baseregAllocCount != 0)
            return false;
        std::lock_guard<std::mutex> guard(ntsim::hal::dma_lock());
        ntsim::hal::Adapter* a = ntsim::hal::find_adapter("adapter_idle", x.DmaAdapter);
        return a != nullptr && a->registers.empty() && a->lists.empty() && !a->channel_busy;
    }

    static std::vector<UCHAR> pattern(ULONG length, UCHAR seed)
    {
        std::vector<UCHAR> bytes(length);
        for (ULONG i = 0; i < length; i++)
            bytes[i] = UCHAR(i * 7 + seed + (i >> 9));
        return bytes;
    }
    // The stub card's store from block `lba`.
    std::vector<UCHAR> stored(ULONG lba, ULONG length)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return std::vector<UCHAR>(stub.store.begin() + lba * 512, stub.store.begin() + lba * 512 + length);
    }
    void store(ULONG lba, const std::vector<UCHAR>& bytes)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        std::copy(bytes.begin(), bytes.end(), stub.store.begin() + lba * 512);
    }
};

} // namespace io_test
