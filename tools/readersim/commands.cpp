#include "commands.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "card_info.h"
#include "disk_io.h"
#include "identity.h"
#include "power_commands.h"
#include "session.h"

namespace readersim {

namespace {


bool fail(CommandContext& c, const std::string& why)
{
    *c.error = why;
    return false;
}

// A decimal or 0x-prefixed number.
bool parse_number(const std::string& text, uint64_t* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || text[0] == '-')
        return false;
    *value = v;
    return true;
}

// The card must be in the slot and identified; `cap` receives the disk's size.
bool card_ready(CommandContext& c, Capacity* cap)
{
    if (!c.session.card_inserted())
        return fail(c, "the slot is empty (insert the card first)");
    std::string why;
    if (!c.session.wait_ready(&why))
        return fail(c, "the card failed identification: " + why);
    if (!read_capacity(c.session.disk(), cap) || cap->block_size != SECTOR)
        return fail(c, "READ CAPACITY failed");
    return true;
}

std::string sectors_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " sector" : " sectors"); }

bool within(CommandContext& c, uint64_t lba, uint64_t blocks, const Capacity& cap)
{
    if (lba >= cap.blocks || blocks > cap.blocks - lba)
        return fail(c, sectors_text(blocks) + " at LBA " + std::to_string(lba) + " reach beyond the card's " +
                           sectors_text(cap.blocks));
    if (lba + blocks > 0x100000000ull)
        return fail(c, "LBA beyond 2 TiB: READ(10) cannot reach it");
    return true;
}

std::string size_text(uint64_t bytes)
{
    char text[32];
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.2f GiB", double(bytes) / double(1ull << 30));
    else
        std::snprintf(text, sizeof text, "%.2f MiB", double(bytes) / double(1ull << 20));
    return text;
}

bool info(CommandContext& c, const Command&)
{
    Capacity cap;
    if (!card_ready(c, &cap))
        return false;
    Session& s = c.session;
    PDEVICE_OBJECT child = s.child();
    Inquiry inq;
    if (!inquiry(s.disk(), &inq))
        return fail(c, "INQUIRY failed");
    c.out << "reader     " << s.setup().chip_name << " at PCI 01:00.0\n"
          << "child      " << query_id(child, BusQueryDeviceID) << "\n"
          << "hardware   " << query_id(child, BusQueryHardwareIDs) << "\n"
          << "text       " << query_text(child, DeviceTextDescription) << "\n"
          << "inquiry    vendor \"" << inq.vendor << "\", product \"" << inq.product << "\", revision \""
          << inq.revision << "\"\n"
          << "capacity   " << cap.blocks << " sectors of " << cap.block_size << " bytes ("
          << size_text(cap.blocks * cap.block_size) << ")\n"
          << "card       " << card_description(s.core()) << "\n"
          << "bus        " << bus_description(s.card().conditions()) << "\n"
          << "power      " << device_power_text(s) << "\n";
    return true;
}

bool read(CommandContext& c, const Command& cmd)
{
    uint64_t lba = 0, count = 0;
    if (!parse_number(cmd.args[0], &lba) || !parse_number(cmd.args[1], &count) || count == 0)
        return fail(c, "read: LBA and COUNT are numbers, COUNT at least 1");
    Capacity cap;
    if (!card_ready(c, &cap) || !within(c, lba, count, cap))
        return false;
    std::vector<UCHAR> data;
    if (!read_sectors(c.session.disk(), lba, ULONG(count), &data))
        return fail(c, "read: the disk failed the read of " + std::to_string(count) + " sectors at LBA " +
                           std::to_string(lba));
    c.session.stats.read += data.size();
    std::ofstream file(cmd.args[2], std::ios::binary | std::ios::trunc);
    if (!file.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size())) || !file.flush())
        return fail(c, "read: cannot write " + cmd.args[2]);
    c.out << "read " << sectors_text(count) << " from LBA " << lba << " into " << cmd.args[2] << "\n";
    return true;
}

bool write(CommandContext& c, const Command& cmd)
{
    uint64_t lba = 0;
    if (!parse_number(cmd.args[0], &lba))
        return fail(c, "write: LBA is a number");
    std::ifstream file(cmd.args[1], std::ios::binary);
    if (!file)
        return fail(c, "write: cannot read " + cmd.args[1]);
    const std::vector<UCHAR> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % SECTOR != 0)
        return fail(c, "write: " + cmd.args[1] + " holds " + std::to_string(bytes.size()) +
                           " bytes, not a whole number of 512-byte sectors");
    const uint64_t count = bytes.size() / SECTOR;
    Capacity cap;
    if (!card_ready(c, &cap) || !within(c, lba, count, cap))
        return false;
    if (!write_sectors(c.session.disk(), lba, bytes))
        return fail(c, "write: the disk failed the write of " + std::to_string(count) + " sectors at LBA " +
                           std::to_string(lba));
    c.session.stats.written += bytes.size();
    c.out << "wrote " << sectors_text(count) << " from " << cmd.args[1] << " at LBA " << lba << "\n";
    return true;
}

bool remove(CommandContext& c, const Command&)
{
    c.session.remove_card();
    if (!c.session.wait_gone())
        return fail(c, "remove: the driver still reports a medium");
    c.out << "card removed\n";
    return true;
}

bool insert(CommandContext& c, const Command&)
{
    if (c.session.card_inserted())
        return fail(c, "insert: the card is already in the slot");
    c.session.insert_card();
    std::string why;
    if (!c.session.wait_ready(&why))
        return fail(c, "the card failed identification: " + why);
    c.out << "card ready: " << card_description(c.session.core()) << "\n";
    return true;
}

bool log(CommandContext& c, const Command&)
{
    c.out << c.session.memory_log();
    return true;
}

} // namespace

const std::vector<CommandSpec>& command_table()
{
    static const std::vector<CommandSpec> table = {
        {"info", 0, "info", "the child disk's identity, INQUIRY, capacity, card and bus", info},
        {"read", 3, "read LBA COUNT FILE", "COUNT sectors from LBA into FILE", read},
        {"write", 2, "write LBA FILE", "FILE's sectors to the card at LBA", write},
        {"remove", 0, "remove", "take the card out and wait until the driver notices", remove},
        {"insert", 0, "insert", "put the card back and wait until it is ready", insert},
        {"sleep", 0, "sleep", "a system sleep (S3) and wake", sleep_and_wake},
        {"idle", 1, "idle SECONDS", "SECONDS of virtual time without requests", idle},
        {"log", 0, "log", "the driver's memory log", log},
        {"bench", 0, "bench", "sequential 1 MiB reads and writes at each bus mode", nullptr},
    };
    return table;
}

const CommandSpec* find_command(const std::string& name)
{
    for (const CommandSpec& c : command_table())
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace readersim
