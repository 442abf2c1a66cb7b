// The 24-byte ADMA3 command descriptor of the SD engine, as the ADMA3 chips (kc32, kc53,
// kc51) read it, and its appending to the open chain.
#pragma once

#include <nt/kernel.h>

struct cr;

constexpr ULONG SD_ADMA3_HDR_MORE = 9;  // more descriptors follow
constexpr ULONG SD_ADMA3_HDR_LAST = 11; // the chain's last descriptor

struct sd_adma3_desc {
    UCHAR command;  // byte 8: 0x40 | index, or 0 for a data-only continuation
    UCHAR response; // byte 9
    USHORT blocks;  // bytes 10-11; bytes 16-19 carry blocks x 512
    ULONG argument; // bytes 12-15, most significant byte first
    UCHAR control;  // byte 20
    UCHAR width;    // byte 21
    UCHAR mode;     // byte 22
    UCHAR sg;       // byte 23: scatter/gather entries follow
};

// A command without data: CMD13 status (0x20 once, 0x30 until ready for data, 0x38 until
// a task is ready), CMD12, CMD22, CMD23, CMD44, CMD45.
inline sd_adma3_desc sd_adma3_cmd_desc(ULONG index, ULONG argument, UCHAR control = 0x20)
{
    return {UCHAR(0x40 | index), 0x01, 0, argument, control, 0x01, 0x88, 0};
}

// Appends one descriptor after its header item; FALSE (nothing of it written) when the
// chain's room is used up, so an overlong chain never reaches the hardware.
bool sd_adma3_add_desc(cr* cr, ULONG header, const sd_adma3_desc& d);
