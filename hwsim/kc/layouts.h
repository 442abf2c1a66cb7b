// Fixed layouts the kc chip reads from host memory: host command words,
// ADMA2 descriptors in both length layouts, ADMA3 header items and command
// descriptors. Each is decoded from little-endian bytes, so host padding or
// byte order never matters; the structs pin the sizes and offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwsim::kc {

// One 32-bit host command word of a batch.
enum class CmdType : uint8_t { read = 0, write = 1, check = 2 };

struct HostCmdWord {
    CmdType type;
    uint16_t addr; // 14-bit register index
    uint8_t mask;
    uint8_t value;

    static HostCmdWord decode(uint32_t w)
    {
        return {CmdType((w >> 30) & 3), uint16_t((w >> 16) & 0x3FFF), uint8_t(w >> 8), uint8_t(w)};
    }
    static constexpr uint32_t encode(CmdType t, uint16_t addr, uint8_t mask, uint8_t value)
    {
        return uint32_t(t) << 30 | uint32_t(addr & 0x3FFF) << 16 | uint32_t(mask) << 8 | value;
    }
};
static_assert(HostCmdWord::encode(CmdType::check, 0xFDB3, 0x40, 0x40) == 0xBDB34040);

// Host command buffer geometry.
constexpr size_t kCmdBufferWords = 256;
constexpr size_t kDescAreaOffset = 1024;

// ADMA2 descriptor: 64 bits little-endian, address in 63:32, length in 31:6
// (two layouts), attribute in 7:0.
struct Adma2Desc {
    uint32_t low;  // length and attribute
    uint32_t addr; // physical address of the chunk
};
static_assert(sizeof(Adma2Desc) == 8);
static_assert(offsetof(Adma2Desc, addr) == 4);

constexpr uint8_t kAttrValid = 0x01;
constexpr uint8_t kAttrEnd = 0x02;
constexpr uint8_t kAttrTransfer = 0x20;

enum class Adma2Layout : uint8_t { A, B };

// Length of a descriptor. The chip always decodes the extended field: without
// the driver's length extension those bits are zero, so one decoder serves both.
//   A: len[15:0] in bits 31:16, len[25:16] in bits 15:6
//   B: len[19:0] in bits 31:12, len[25:20] in bits 11:6
constexpr uint32_t adma2_length(Adma2Layout layout, uint32_t low)
{
    if (layout == Adma2Layout::A)
        return (low >> 16) | ((low >> 6) & 0x3FF) << 16;
    return (low >> 12) | ((low >> 6) & 0x3F) << 20;
}
static_assert(adma2_length(Adma2Layout::A, 0x02000023u | (1u << 6)) == 0x10200);
static_assert(adma2_length(Adma2Layout::B, 0x00200021u | (2u << 6)) == 0x200200);

// ADMA3 header item: type (low byte: 9 more follow, 11 last) and the address of
// a command descriptor.
struct Adma3Header {
    uint32_t type;
    uint32_t desc_addr;
};
static_assert(sizeof(Adma3Header) == 8);
static_assert(offsetof(Adma3Header, desc_addr) == 4);

constexpr uint8_t kAdma3More = 9;
constexpr uint8_t kAdma3Last = 11;
constexpr size_t kAdma3TaskOffset = 480; // task entries 60..79 in the area
constexpr size_t kAdma3CmdOffset = 640;  // command descriptors in the area
constexpr size_t kAdma3AreaSize = 3072;

// 24-byte SD command descriptor of an ADMA3 chain.
struct Adma3CmdDesc {
    uint8_t reserved0[4];
    uint8_t block_size[4]; // LE
    uint8_t cmd;           // 0x40 | index
    uint8_t cfg2;          // response code as SD_CFG2
    uint8_t block_count[2];// LE
    uint8_t arg[4];        // MSB first
    uint8_t byte_count[4]; // LE
    uint8_t flags;         // 0x20; 0x30 repeats CMD13 until ready for data, 0x38 until a task is ready
    uint8_t bus_width;     // 1, 4 or 8
    uint8_t transfer;      // SD_TRANSFER mode: 0x88, 0x8E or 0x8A
    uint8_t sg_attr;       // 0, or the attribute of scatter/gather entries that follow
};
static_assert(sizeof(Adma3CmdDesc) == 24);
static_assert(offsetof(Adma3CmdDesc, cmd) == 8);
static_assert(offsetof(Adma3CmdDesc, block_count) == 10);
static_assert(offsetof(Adma3CmdDesc, arg) == 12);
static_assert(offsetof(Adma3CmdDesc, byte_count) == 16);
static_assert(offsetof(Adma3CmdDesc, transfer) == 22);
static_assert(offsetof(Adma3CmdDesc, sg_attr) == 23);

// Byte 20 of a command descriptor: repeat the command (CMD13) until its card
// status shows ready for data, or, with kAdma3PollTask, until the task-status
// answer is non-zero.
constexpr uint8_t kAdma3PollMask = 0x38;
constexpr uint8_t kAdma3PollReady = 0x30;
constexpr uint8_t kAdma3PollTask = 0x38;
// Byte 20 bit 0 of a descriptor that moves data: once its last block has moved
// the chip closes the card's open-ended transfer with CMD12 (R1b, busy waited)
// before the chain goes on, so a short fast transfer leaves the card in tran.
constexpr uint8_t kAdma3AutoStop = 0x01;

// ADMA3 parallel task entry (host 0x20 list): the CMD44 and CMD45 arguments,
// each most significant byte first.
struct Adma3TaskEntry {
    uint8_t cmd44_arg[4];
    uint8_t cmd45_arg[4];
};
static_assert(sizeof(Adma3TaskEntry) == 8);
static_assert(offsetof(Adma3TaskEntry, cmd45_arg) == 4);

// kc51's UHS-II chain items, run by the UHS-II engine: a 32-byte descriptor whose DCMD
// carries its length (27) or opens a stream (19), each followed by its scatter/gather
// entries, or the entries alone for more data of the open stream (0x33).
constexpr uint8_t kAdma3UhsNormal = 27;
constexpr uint8_t kAdma3UhsStream = 19;
constexpr uint8_t kAdma3UhsStreamData = 0x33;

struct Adma3UhsDesc {
    uint8_t reserved0[4];
    uint8_t block_len[4];   // LE; block length << 4, as the host image codes it
    uint8_t block_count[2]; // LE; the DCMD's length (TMODE length mode)
    uint8_t header[2];      // packet header bytes 0-1
    uint8_t control;        // 0xC2 length item (27), 0x02 stream item (19)
    uint8_t arg0;           // bit 7 write
    uint8_t tmode;          // SD40_ARG2
    uint8_t command;        // SD40_ARG3: SD command index
    uint8_t address[4];     // LE, payload DW0
    uint8_t stream_len[4];  // LE, blocks of an open-ended DCMD
    uint8_t byte_count[4];  // LE, what the entries carry (bit 31: open)
    uint8_t pre_stop;       // bit 1: CMD12 ends the card's open transfer first
    uint8_t stream;         // 2 on a stream item
    uint8_t valid;          // bit 7
    uint8_t dma_cfg;        // bits 3:0: 3 from the card, 1 to it; bits 7:4 the transfer-size code
};
static_assert(sizeof(Adma3UhsDesc) == 32);
static_assert(offsetof(Adma3UhsDesc, block_count) == 8);
static_assert(offsetof(Adma3UhsDesc, arg0) == 13);
static_assert(offsetof(Adma3UhsDesc, address) == 16);
static_assert(offsetof(Adma3UhsDesc, stream_len) == 20);
static_assert(offsetof(Adma3UhsDesc, byte_count) == 24);
static_assert(offsetof(Adma3UhsDesc, pre_stop) == 28);
static_assert(offsetof(Adma3UhsDesc, dma_cfg) == 31);

// Little-endian helpers for bytes read from simulated memory.
inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

} // namespace hwsim::kc
