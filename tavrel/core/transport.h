// The transport object through which the core reaches the chip: the transport class
// table, the object, the private record of the "PCIe" class and the host command word.
#pragma once

#include <nt/kernel.h>

struct cr;
struct cm;
struct fdx;
struct transport;

// Host register window offsets.
constexpr ULONG HOST_CMD_ADDR = 0x00;
constexpr ULONG HOST_CMD_CTRL = 0x04;
constexpr ULONG HOST_DATA_ADDR = 0x08;
constexpr ULONG HOST_DATA_CTRL = 0x0C;
constexpr ULONG HOST_REG_PORT = 0x10;
constexpr ULONG HOST_BIPR = 0x14;
constexpr ULONG HOST_BIER = 0x18;
constexpr ULONG HOST_TRIGGER = 0x1F; // byte: analyser trigger
constexpr ULONG HOST_TASK_LIST = 0x20;
constexpr ULONG HOST_TASK_CTRL = 0x24;

// Host command buffer: 256 command words, then the descriptor area.
constexpr ULONG HOST_CMD_BUF_SIZE = 4096;
constexpr ULONG HOST_CMD_MAX_WORDS = 256;
constexpr ULONG HOST_DESC_AREA_OFFSET = 1024;

// host_cmd_word: type in bits 31:30, 14-bit register address in 29:16, mask, value.
enum host_cmd_type : ULONG { HOST_CMD_READ = 0, HOST_CMD_WRITE = 1, HOST_CMD_CHECK = 2 };
constexpr ULONG host_cmd_word(ULONG type, USHORT addr, UCHAR mask, UCHAR value)
{
    return type << 30 | ULONG(addr & 0x3FFF) << 16 | ULONG(mask) << 8 | value;
}
static_assert(host_cmd_word(HOST_CMD_WRITE, 0xFD50, 0x03, 0x01) == 0x7D500301, "host command word layout");

struct transport_class {
    PCSTR name;
    int (*init)(transport*, fdx*);
    int (*release)(transport*);
    PVOID more[4];
};

// Private record of the "PCIe" transport.
struct tr_pcie_extra {
    struct fdx* fdx;
    PUCHAR reg_base; // mapped host register window
    PUCHAR cmd_buf;
    ULONG cmd_buf_pa;
    ULONG cmd_count; // words in the current batch, 0..256
    PUCHAR desc_area;
    ULONG desc_area_pa;
    ULONG sg_count;
    ULONG adma3_hdr_count;
    ULONG adma3_offset;
    ULONG adma3_task_index;
    UCHAR function; // the reader's PCI function number
};

struct transport {
    volatile LONG hw_err; // set when the register port timed out
    PCSTR name;
    int (*init)(transport*, fdx*);
    int (*release)(transport*);
    PVOID more[4];
    PVOID extra; // tr_pcie_extra
    struct cr* cr;
    struct cm* cm;
    PUCHAR cmd_buf;
};

// The one transport class.
extern const transport_class tr_pcie_class;

transport* transport_alloc(ULONG extra_size);
int transport_init(transport* tr, const transport_class* cls, fdx* fdx);
void transport_release(transport* tr);

// The "PCIe" private record of a transport.
inline tr_pcie_extra* tr_pcie(transport* tr) { return static_cast<tr_pcie_extra*>(tr->extra); }

// Register batches in the host command buffer: start a batch, queue one word. A word
// beyond the 256th is not stored: it marks the batch as too long, and sending such a
// batch fails without starting it. Sending belongs to the transport's batch engine.
void tr_pcie_init_cmd(transport* tr);
void tr_pcie_add_cmd(transport* tr, ULONG type, USHORT addr, UCHAR mask, UCHAR value);
