// The cancel-safe queues on a bare function-device extension: a request cancelled while it
// waits, and the order and counters IoQueue keeps for SD command queueing.
#include <gtest/gtest.h>

#include <memory>

#include <support/sim_test.h>

#include "dispatch_irps.h"
#include "tavrel/frame/csq.h"

namespace {

using dispatch_test::Irps;

class Csq : public ntsim_test::SimTest {
protected:
    // The extension as AddDevice leaves it: zeroed, queues and request count set up.
    static std::unique_ptr<fdx> bare_fdx()
    {
        auto f = std::make_unique<fdx>();
        tav_init_queues(f.get());
        tav_init_cq_queue(f.get());
        KeInitializeSpinLock(&f->IoCountLock);
        KeInitializeEvent(&f->StopEvent, NotificationEvent, TRUE);
        KeInitializeEvent(&f->RemoveEvent, NotificationEvent, FALSE);
        f->OutstandingIO = 1;
        return f;
    }

    // The LBAs of the queued SRB requests, head first.
    static std::vector<ULONG> queued_lbas(fdx* f)
    {
        std::vector<ULONG> lbas;
        for (PLIST_ENTRY e = f->IoQueueHead.Flink; e != &f->IoQueueHead; e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            tav_rw_info info;
            lbas.push_back(tav_csq_rw_info(irp, &info) ? ULONG(info.lba) : ~0u);
        }
        return lbas;
    }

    static void drain(PIO_CSQ queue)
    {
        while (IoCsqRemoveNextIrp(queue, nullptr) != nullptr) {
        }
    }
};

// A request cancelled in any of the queues completes with STATUS_CANCELLED and
// Information 0 and gives back the count it took when queued (one in CqQueue keeps the
// count it took in IoQueue until it completes).
TEST_F(Csq, CancelledRequestCompletesAndBalancesItsCount)
{
    run([] {
        auto f = bare_fdx();
        Irps irps;
        struct Case {
            PIO_CSQ queue;
            LONG count_after;
        };
        const Case cases[] = {{&f->IoQueue, 1}, {&f->InternalDevCtrlQueue, 1}, {&f->CqQueue, 1}};
        for (const Case& c : cases) {
            Irps::Made* m = irps.srb(0x28, 0, 8, SRB_FLAGS_DATA_IN);
            m->irp->IoStatus.Information = 77;
            f->OutstandingIO = 2; // the queued request's count
            IoCsqInsertIrp(c.queue, m->irp, nullptr);
            EXPECT_TRUE(IoCancelIrp(m->irp));
            EXPECT_EQ(m->status, STATUS_CANCELLED);
            EXPECT_EQ(m->information, 0u);
            EXPECT_EQ(f->OutstandingIO, c.count_after);
            EXPECT_EQ(IoCsqRemoveNextIrp(c.queue, nullptr), nullptr);
        }
    });
}

struct Rw {
    ULONG lba;
    USHORT count;
    UCHAR dir; // 1 write, 2 read
};

struct OrderCase {
    const char* what;
    std::vector<Rw> queued;
    Rw fresh;
    ULONG pre_last_lba, pre_last_sec; // the last request moved into CqQueue (count 0: none)
    UCHAR last_dir;
    std::vector<ULONG> order; // LBAs after the insert, head first
    LONG cmd_q_seq;
};

const OrderCase kOrderCases[] = {
    {"contiguous writes are appended", {{4096, 8, 1}, {4104, 8, 1}}, {4112, 8, 1}, 0, 0, 0, {4096, 4104, 4112}, 1},
    {"a run from LBA 2048 is sequential", {{2040, 8, 1}}, {2048, 8, 1}, 0, 0, 0, {2040, 2048}, 1},
    {"a run below LBA 2048 is not", {{2032, 8, 1}}, {2040, 8, 1}, 0, 0, 0, {2032, 2040}, 0},
    {"a request falling into a gap goes there", {{100, 8, 1}, {200, 8, 1}}, {150, 8, 1}, 0, 0, 0, {100, 150, 200}, 0},
    {"a request below every queued one goes to the tail", {{4096, 8, 1}, {4200, 8, 1}}, {10, 8, 1}, 0, 0, 0,
     {4096, 4200, 10}, 0},
    {"a change of direction breaks the run", {{4096, 8, 2}}, {4104, 8, 1}, 0, 0, 0, {4096, 4104}, 0},
    {"also after a run in the newcomer's direction", {{4096, 8, 1}, {4104, 8, 2}}, {4112, 8, 1}, 0, 0, 0,
     {4096, 4104, 4112}, 0},
    {"the run continues the command queue's last request", {{4096, 8, 1}}, {4104, 8, 1}, 4088, 8, 1,
     {4096, 4104}, 1},
    {"a run that does not continue it is not sequential", {{4096, 8, 1}}, {4104, 8, 1}, 4000, 8, 1, {4096, 4104},
     0},
    {"nor one in the other direction", {{4096, 8, 1}}, {4104, 8, 1}, 4088, 8, 2, {4096, 4104}, 0},
};

TEST_F(Csq, IoQueueKeepsReadsAndWritesCloseToLbaOrder)
{
    run([] {
        for (const OrderCase& c : kOrderCases) {
            SCOPED_TRACE(c.what);
            auto f = bare_fdx();
            f->card_cq_info.sdCqSupport = 1;
            f->card_cq_info.sdCqSeqSupport = 1;
            f->card_cq_info.sdCqPreLastLba = c.pre_last_lba;
            f->card_cq_info.sdCqPreLastSec = c.pre_last_sec;
            f->card_cq_info.sdCqLastDir = c.last_dir;
            Irps irps;
            auto insert = [&](const Rw& r) {
                const UCHAR opcode = r.dir == 1 ? 0x2A : 0x28;
                const ULONG flags = r.dir == 1 ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
                IoCsqInsertIrp(&f->IoQueue, irps.srb(opcode, r.lba, r.count, flags)->irp, nullptr);
            };
            for (const Rw& r : c.queued)
                insert(r);
            insert(c.fresh);
            EXPECT_EQ(queued_lbas(f.get()), c.order);
            EXPECT_EQ(f->card_cq_info.cmdQSeq, c.cmd_q_seq);
            EXPECT_EQ(f->card_cq_info.csqCnt, LONG(c.order.size()));
            drain(&f->IoQueue);
            EXPECT_EQ(f->card_cq_info.csqCnt, 0); // each removal counts down
        }
    });
}

// Without command queueing in force the queue is plain FIFO and forgets its counters at
// the next insertion; with it, requests other than READ(10)/WRITE(10) SRBs leave them.
TEST_F(Csq, CountersFollowOnlyQueuedReadsAndWritesUnderCommandQueueing)
{
    run([] {
        auto f = bare_fdx();
        Irps irps;
        f->card_cq_info.csqCnt = 3;
        f->card_cq_info.cmdQSeq = 1;
        IoCsqInsertIrp(&f->IoQueue, irps.srb(0x2A, 4096, 8, SRB_FLAGS_DATA_OUT)->irp, nullptr);
        EXPECT_EQ(f->card_cq_info.csqCnt, 0);
        EXPECT_EQ(f->card_cq_info.cmdQSeq, -1);
        drain(&f->IoQueue);

        f->card_cq_info.sdCqSupport = 1;
        f->card_cq_info.sdCqRandSupport = 1;
        IoCsqInsertIrp(&f->IoQueue, irps.srb(0x2A, 4096, 8, SRB_FLAGS_DATA_OUT)->irp, nullptr);
        IoCsqInsertIrp(&f->IoQueue, irps.srb(0x00, 0, 0, SRB_FLAGS_NO_DATA_TRANSFER)->irp, nullptr);
        IoCsqInsertIrp(&f->IoQueue, irps.make(IRP_MJ_READ)->irp, nullptr);
        EXPECT_EQ(f->card_cq_info.csqCnt, 1);
        EXPECT_EQ(f->card_cq_info.cmdQSeq, 1);
        EXPECT_EQ(queued_lbas(f.get()), (std::vector<ULONG>{4096, ~0u, ~0u}));
        drain(&f->IoQueue);
        EXPECT_EQ(f->card_cq_info.csqCnt, 0);
    });
}

// Peeking by file object: RemoveNext with a file takes only that file's requests, in order.
TEST_F(Csq, RemoveNextTakesOnlyTheNamedFilesRequests)
{
    run([] {
        auto f = bare_fdx();
        Irps irps;
        FILE_OBJECT a = {}, b = {};
        PIRP first = irps.make(IRP_MJ_READ, &a)->irp;
        PIRP other = irps.make(IRP_MJ_READ, &b)->irp;
        PIRP second = irps.make(IRP_MJ_WRITE, &a)->irp;
        for (PIRP irp : {first, other, second})
            IoCsqInsertIrp(&f->InternalDevCtrlQueue, irp, nullptr);
        EXPECT_EQ(IoCsqRemoveNextIrp(&f->InternalDevCtrlQueue, &a), first);
        EXPECT_EQ(IoCsqRemoveNextIrp(&f->InternalDevCtrlQueue, &a), second);
        EXPECT_EQ(IoCsqRemoveNextIrp(&f->InternalDevCtrlQueue, &a), nullptr);
        EXPECT_EQ(IoCsqRemoveNextIrp(&f->InternalDevCtrlQueue, nullptr), other);
    });
}

} // namespace
