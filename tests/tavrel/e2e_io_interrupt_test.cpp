// The interrupt service routine and its DPC against the kc chip model on a started reader:
// the interrupt connected as the reader is installed for (messages, or its line), data
// moving through it either way; transfers longer than the map registers continued chunk by
// chunk in the DPC; a failed transfer gives its map registers back and ends the SRB with
// sense; the service routine claims only the reader's own interrupts; a shared line; a
// DPC queued only to wake the polling thread leaves a transfer in flight alone.
#include <cctype>
#include <sstream>

#include "e2e_io_fixture.h"
#include "memlog_text.h"

#include "tavrel/frame/trace.h"
#include "tavrel/io/isr.h"

namespace {

// Transfers through map registers instead of scatter/gather lists (ADMA2).
constexpr const char* MAP_REGISTERS = "\"UsingADMA\"=dword:00000000\n";

class E2eIoInterrupt : public io_test::IoReaderTest {
protected:
    // Host writes of the data-control register since `from`.
    std::vector<ULONG> data_starts(size_t from)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        std::vector<ULONG> out;
        const auto& all = chip().journal().entries();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].access == hwsim::kc::Access::host_write && all[i].addr == HOST_DATA_CTRL)
                out.push_back(ULONG(all[i].value));
        return out;
    }
    size_t journal_size()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().journal().entries().size();
    }
    void read_back_check(ULONG lba, ULONG blocks, UCHAR seed)
    {
        const std::vector<UCHAR> data = pattern(blocks * 512, seed);
        store(lba, data);
        std::vector<UCHAR> back;
        const ntsim_test::SrbResult r = read(lba, USHORT(blocks), &back);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    }

    // Records the DPC's trace in the memory log while it lives (the log holds no other level).
    class DpcTrace {
    public:
        DpcTrace()
        {
            dbgmem = TAV_DBG_DPC;
            dbg |= TAV_DBG_MEMLOG;
        }
        // The lines holding `message`; each must carry the prefix every message of the driver
        // has: milliseconds since load, thread, function.
        static size_t prefixed_lines(const std::string& message)
        {
            std::istringstream lines(memlog_text());
            size_t found = 0;
            for (std::string line; std::getline(lines, line);) {
                if (line.find(message) == std::string::npos)
                    continue;
                EXPECT_TRUE(has_prefix(line)) << line;
                found++;
            }
            return found;
        }

    private:
        // "<digits> (<digits>) <function> : "
        static bool has_prefix(const std::string& line)
        {
            size_t at = 0;
            const auto run = [&](auto is) {
                const size_t from = at;
                while (at < line.size() && is(static_cast<unsigned char>(line[at])))
                    at++;
                return at > from;
            };
            const auto next = [&](const char* text) {
                const size_t n = std::strlen(text);
                if (line.compare(at, n, text) != 0)
                    return false;
                at += n;
                return true;
            };
            const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
            const auto name = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
            return run(digit) && next(" (") && run(digit) && next(") ") && run(name) && next(" : ");
        }
        MaskScope masks_;
    };
};

struct ConnectCase {
    PCSTR name;
    bool msi_enable;      // the reader's parameter
    bool system_grants;   // the system gives messages where the reader asks
    ULONG kind;           // InterruptConnectKind
};

const ConnectCase connect_cases[] = {
    {"messages", true, true, TAV_INT_CONNECT_EX},
    {"line_where_no_message_is_granted", true, false, TAV_INT_LINE},
    {"line_by_the_parameters", false, true, TAV_INT_LINE},
};

class E2eIoConnect : public E2eIoInterrupt, public ::testing::WithParamInterface<ConnectCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoConnect, ::testing::ValuesIn(connect_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eIoConnect, DataMovesThroughTheConnectedInterrupt)
{
    const ConnectCase& c = GetParam();
    grant_messages = c.system_grants;
    run_with_card([&] {
        EXPECT_EQ(ext()->Io.InterruptConnectKind, c.kind);
        if (c.kind == TAV_INT_CONNECT_EX) {
            EXPECT_EQ(ext()->Io.InterruptConnectVersion, ULONG(CONNECT_MESSAGE_BASED));
        }
        read_back_check(8, 16, 1);
        EXPECT_TRUE(adapter_idle());
    }, c.msi_enable ? "" : "\"MsiEnable\"=dword:00000000\n");
}

// With two map registers a transfer runs in chunks of at most 8 KiB: each chunk-done
// interrupt lets the DPC map and start the next, the last chunk ends with transfer-done,
// and the whole buffer arrives, in both directions. The DPC traces each step with the
// driver's message prefix.
TEST_F(E2eIoInterrupt, ChunksBeyondTheMapRegistersContinueInTheDpc)
{
    run_with_card([&] {
        tav_lock_device(ext());
        ext()->Xfer.NumberOfMapRegisters = 2;
        tav_unlock_device(ext());
        const size_t from = journal_size();
        {
            DpcTrace trace;
            read_back_check(40, 48, 5);
            EXPECT_GE(trace.prefixed_lines("TransferState TRANS_NOT_READY, schedule next!"), 2u);
            EXPECT_GE(trace.prefixed_lines("<--RegBase(free)"), 1u);
            EXPECT_GE(trace.prefixed_lines("Transfer ok, set eve"), 1u);
        }
        const std::vector<ULONG> starts = data_starts(from);
        ASSERT_GE(starts.size(), 3u);
        ULONG total = 0;
        for (ULONG start : starts) {
            EXPECT_LE(start & HOST_DATA_LEN_MASK, 2 * PAGE_SIZE);
            total += start & HOST_DATA_LEN_MASK;
        }
        EXPECT_EQ(total, 48u * 512);
        EXPECT_EQ(ext()->Xfer.DmaDone, 48u * 512);

        const std::vector<UCHAR> data = pattern(48 * 512, 9);
        EXPECT_EQ(write(200, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(stored(200, data.size()), data);
        EXPECT_TRUE(adapter_idle());
    }, MAP_REGISTERS);
}

// A DMA failure: the DPC frees the map registers without a flush, the
// transport reports the failure, and the SRB ends with check condition and a read-error
// sense; the next request works again.
TEST_F(E2eIoInterrupt, FailedTransferEndsTheSrbWithSenseAndReturnsTheMapRegisters)
{
    run_with_card([&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().set_dma_fault(1);
        }
        std::vector<UCHAR> back;
        DpcTrace trace;
        const ntsim_test::SrbResult r = read(0, 8, &back);
        EXPECT_GE(trace.prefixed_lines("Transfer fail, set eve"), 1u);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.transferred, 0u);
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[2] & 0x0F, 0x03); // medium error
        EXPECT_TRUE(adapter_idle());
        read_back_check(0, 8, 2);

    });
}

// The service routine run at its IRQL under the interrupt lock (as the system runs it)
// while the reader cannot or need not be served: it claims nothing.
struct ClaimCase {
    PCSTR name;
    void (*change)(fdx*);
};

const ClaimCase claim_cases[] = {
    {"nothing_pending", [](fdx*) {}},
    {"stopped", [](fdx* f) { f->DeviceState = Stopped; }},
    {"not_in_D0", [](fdx* f) { f->DevPower = 4; }},
};

class E2eIoClaim : public E2eIoInterrupt, public ::testing::WithParamInterface<ClaimCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoClaim, ::testing::ValuesIn(claim_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct IsrCall {
    fdx* f;
    BOOLEAN claimed;
};

BOOLEAN NTAPI call_isr(PVOID context)
{
    auto* call = static_cast<IsrCall*>(context);
    call->claimed = tav_pcie_driver_based_isr(call->f->Io.InterruptObject, call->f);
    return TRUE;
}

TEST_P(E2eIoClaim, ServiceRoutineClaimsNothing)
{
    run_with_card([&] {
        tav_lock_device(ext());
        const LONG state = ext()->DeviceState, power = ext()->DevPower;
        GetParam().change(ext());
        IsrCall call{ext(), TRUE};
        KeSynchronizeExecution(ext()->Io.InterruptObject, call_isr, &call);
        EXPECT_FALSE(call.claimed);
        ext()->DeviceState = state;
        ext()->DevPower = power;
        tav_unlock_device(ext());
    }, "\"MsiEnable\"=dword:00000000\n");
}

// A reader being removed still quiets its own level interrupt: a card taken out after the
// removal began is claimed and the chip's enables go off, so the line does not stay
// asserted with no routine to clear it (the verifier reports such a storm).
TEST_F(E2eIoInterrupt, RemovedReaderQuietsItsOwnInterrupt)
{
    run_with_card([&] {
        tav_lock_device(ext());
        const LONG state = ext()->DeviceState;
        ext()->DeviceState = Removed;
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_sd();
        }
        tav_delay_ms(10);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(chip().bier(), 0u) << "the chip's interrupt enables are still on";
        }
        ext()->DeviceState = state;
        tav_unlock_device(ext());
    }, "\"MsiEnable\"=dword:00000000\n");
}

// A reader that vanished reads all ones: not an interrupt of the reader, and the surprise
// removal that follows takes everything down.
TEST_F(E2eIoInterrupt, VanishedReaderIsNotClaimedAndGoesCleanly)
{
    run_with_card([&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_reader();
        }
        IsrCall call{ext(), TRUE};
        KeSynchronizeExecution(ext()->Io.InterruptObject, call_isr, &call);
        EXPECT_FALSE(call.claimed);
        ntsim::pnp::surprise_remove(pdo());
    }, "\"MsiEnable\"=dword:00000000\n");
}

// Another device's routine on the reader's line: both are called for the reader's card
// interrupt, the reader claims it and the card comes up.
struct OtherDevice {
    LONG calls = 0;
};

BOOLEAN NTAPI other_isr(PKINTERRUPT, PVOID context)
{
    InterlockedIncrement(&static_cast<OtherDevice*>(context)->calls);
    return FALSE;
}

TEST_F(E2eIoInterrupt, SharedLineLeavesOtherDevicesAlone)
{
    run_with_card(
        [&] {
            OtherDevice other;
            PKINTERRUPT object = nullptr;
            ASSERT_EQ(IoConnectInterrupt(&object, other_isr, &other, nullptr,
                                         ntsim::hal::kLineVectorBase + function().interrupt_line(),
                                         ntsim::hal::kLineIrql, ntsim::hal::kLineIrql, LevelSensitive, TRUE, 1, FALSE),
                      STATUS_SUCCESS);
            insert_card();
            EXPECT_TRUE(wait_card(CARD_READY, true));
            EXPECT_GE(other.calls, 1);
            IoDisconnectInterrupt(object);
            read_back_check(4, 4, 3);
        },
        "\"MsiEnable\"=dword:00000000\n", false);
}

// DPCs queued by the polling wake path while a transfer runs (chunked through map
// registers, or one scatter/gather list) find no transfer result of theirs and leave the
// transfer to its own interrupts: every byte arrives.
class E2eIoWakeDpc : public E2eIoInterrupt, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, E2eIoWakeDpc, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "map_registers" : "scatter_gather"); });

TEST_P(E2eIoWakeDpc, LeavesATransferInFlightAlone)
{
    run_with_card([&] {
        tav_lock_device(ext());
        ext()->Xfer.NumberOfMapRegisters = 2;
        tav_unlock_device(ext());
        const std::vector<UCHAR> data = pattern(256 * 512, 7);
        store(300, data);
        std::vector<UCHAR> back;
        ntsim_test::SrbResult r;
        volatile LONG done = 0;
        PKTHREAD reader = start("reader", [&] {
            r = read(300, 256, &back);
            InterlockedExchange(const_cast<LONG*>(&done), 1);
        });
        int queued = 0;
        while (!done) {
            if (KeInsertQueueDpc(&ext()->Self->Dpc, nullptr, ext()))
                queued++;
            LARGE_INTEGER t;
            t.QuadPart = -1000; // 100 us
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
        join(reader);
        EXPECT_GT(queued, 10);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_TRUE(adapter_idle());
    }, GetParam() ? MAP_REGISTERS : "");
}

} // namespace
