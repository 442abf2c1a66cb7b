// The DMA descriptor formats of the chips, as they lie in the descriptor area of the
// host command buffer (little-endian).
#pragma once

#include <nt/kernel.h>

// ADMA2 descriptor: attribute and length in the low word, chunk address in the high word.
struct adma2_desc {
    ULONG attr_len;
    ULONG address;
};
static_assert(sizeof(adma2_desc) == 8 && offsetof(adma2_desc, address) == 4, "adma2_desc layout");

// Attributes: bit 0 valid, bit 1 end, bit 5 transfer.
constexpr UCHAR ADMA2_ATTR_TRAN = 0x21;
constexpr UCHAR ADMA2_ATTR_END = 0x23;
constexpr UCHAR ADMA2_ATTR_END_BIT = 0x02;

// ADMA3 header item: the type (9 more follow, 11 last) and a command descriptor's address.
struct adma3_desc_header {
    ULONG type;
    ULONG address;
};
static_assert(sizeof(adma3_desc_header) == 8 && offsetof(adma3_desc_header, address) == 4,
              "adma3_desc_header layout");

// ADMA3 task entry: two words given by the command-queue builder.
struct adma3_task {
    ULONG word0;
    ULONG word1;
};
static_assert(sizeof(adma3_task) == 8, "adma3_task layout");

// ADMA3 command descriptor, written byte by byte by the card protocol.
struct adma3_cmd_desc {
    UCHAR reserved0[4];
    UCHAR block_size[4]; // bytes 4-7
    UCHAR command;       // byte 8: 0x40 | index
    UCHAR response;      // byte 9
    UCHAR block_count[2];
    UCHAR argument[4];   // bytes 12-15, most significant first
    UCHAR byte_count[4];
    UCHAR control[3];    // bytes 20-22
    UCHAR sg_attribute;  // byte 23
};
static_assert(sizeof(adma3_cmd_desc) == 24, "adma3_cmd_desc layout");
static_assert(offsetof(adma3_cmd_desc, command) == 8 && offsetof(adma3_cmd_desc, argument) == 12 &&
                  offsetof(adma3_cmd_desc, control) == 20 && offsetof(adma3_cmd_desc, sg_attribute) == 23,
              "adma3_cmd_desc layout");

// The descriptor area: 3072 bytes after the 1024 bytes of command words.
constexpr ULONG DESC_AREA_SIZE = 3072;
constexpr ULONG ADMA2_MAX_DESCS = DESC_AREA_SIZE / sizeof(adma2_desc); // 384
constexpr ULONG ADMA3_HDR_AREA = 0;
constexpr ULONG ADMA3_MAX_HDRS = 60;
constexpr ULONG ADMA3_TASK_AREA = 480;
constexpr ULONG ADMA3_FIRST_TASK = ADMA3_TASK_AREA / sizeof(adma3_task); // 60
constexpr ULONG ADMA3_LAST_TASK = 79;
constexpr ULONG ADMA3_CMD_AREA = 640;
static_assert(ADMA3_MAX_HDRS * sizeof(adma3_desc_header) == ADMA3_TASK_AREA, "header room ends at the tasks");
static_assert((ADMA3_LAST_TASK + 1) * sizeof(adma3_task) == ADMA3_CMD_AREA, "task room ends at the commands");

// Largest chunk of one descriptor.
constexpr ULONG ADMA_CHUNK_MAX = 0x80000;
constexpr ULONG ADMA_CHUNK_MAX_EXT = 0x2000000;

// Length layouts: A (kc51, kc53, kc32) and B (the other chips).
enum class adma_layout { A, B };

// The low word of a descriptor for `length` bytes (at most the chunk limit).
constexpr ULONG adma2_encode(adma_layout layout, ULONG length, UCHAR attribute, bool ext)
{
    if (layout == adma_layout::A)
        return (length & 0xFFFF) << 16 | (ext ? ((length >> 16) & 0x3FF) << 6 : ((length >> 16) & 0xF) << 6) |
               attribute;
    return (length & 0xFFFFF) << 12 | (ext ? ((length >> 20) & 0x3F) << 6 : 0) | attribute;
}
static_assert(adma2_encode(adma_layout::A, 0x300000, ADMA2_ATTR_END, true) == (0x30u << 6 | 0x23),
              "layout A spreads the extended length over bits 15:6");
static_assert(adma2_encode(adma_layout::B, 0x80000, ADMA2_ATTR_TRAN, false) == (0x80000u << 12 | 0x21),
              "layout B keeps 20 bits in 31:12");
