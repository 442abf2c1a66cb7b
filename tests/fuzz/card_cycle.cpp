/*
 * Plays one card's stay in the slot against a running reader session: an earlier card is taken out
 * first, the new one goes in, and it is removed again before the return. In between, the visit
 * either sleeps for a fixed time or waits for readiness and then uses the disk for a few block
 * reads and one write. The waits for the driver go through Reader::request, which limits them, so
 * a driver that does not notice a change in time ends the run as a failure.
 */
#include "card_cycle.h"

#include <string>
#include <vector>

#include <support/disk_class_stand_in.h>

namespace fuzz {

namespace {

constexpr ULONG kBlock = 512;

// What a file system does first with a new disk: its size, the first blocks, the last
// block, and a write of the first block.
void use_card(readersim::Session& session)
{
    ntsim_test::StandInDisk* disk = session.disk();
    if (disk == nullptr)
        return;
    std::vector<UCHAR> capacity;
    const ntsim_test::SrbResult c = disk->execute({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &capacity, 8);
    std::vector<UCHAR> data;
    const ntsim_test::SrbResult first = disk->read(0, 8, kBlock, &data);
    note("card ready: READ CAPACITY status %#x, first blocks %#x", unsigned(c.srb_status), unsigned(first.srb_status));
    if (c.srb_status == SRB_STATUS_SUCCESS && capacity.size() == 8) {
        // The first four bytes hold the last block's address, big-endian: 00 00 3F FF gives 16383.
        // It is an address and not a count, so it is read as it stands.
        const ULONG last = ULONG(capacity[0]) << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3];
        disk->read(last, 1, kBlock, &data);
    }
    disk->write(0, std::vector<UCHAR>(kBlock, 0xA7), kBlock);
}

} // namespace

bool child_present(readersim::Session& session) { return session.disk() != nullptr; }

void card_visit(Reader& reader, hwsim::cards::SdBus* card, ULONG patience_ms)
{
    readersim::Session& session = reader.session;
    if (session.card_inserted()) {
        session.remove_card();
        reader.request("noticing the card's removal", [&] { session.wait_gone(); });
    }
    session.insert_card(card);
    if (patience_ms != 0) {
        LARGE_INTEGER patience;
        // A negative value is relative to now, in units of 100 ns: 250 ms becomes -2500000.
        patience.QuadPart = -LONGLONG(patience_ms) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &patience);
        note("the card leaves after %u virtual ms", unsigned(patience_ms));
    } else {
        reader.request("a card's identification and first reads", [&] {
            std::string why;
            const uint64_t inserted = session.now_ns();
            const bool ready = session.wait_ready(&why);
            note("after %llu virtual ms the card is %s%s",
                 static_cast<unsigned long long>(session.now_ns() - inserted) / 1000000, ready ? "ready" : "not ready: ",
                 why.c_str());
            if (ready)
                use_card(session);
        });
    }
    session.remove_card();
    reader.request("noticing the card's removal", [&] { session.wait_gone(); });
}

} // namespace fuzz
