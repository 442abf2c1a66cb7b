// A chip context with its SCSI object and one SD card on LUN 0, with a plain register
// file in place of the chip: for the SCSI layer's and the vendor commands' byte-exact tests.
#pragma once

#include <gtest/gtest.h>
#include <support/sim_test.h>

#include <vector>

#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_set.h"
#include "tavrel/core/scsi_layer.h"
#include "tavrel/core/vendor.h"

namespace scsi_test {

using Bytes = std::vector<UCHAR>;

// The chip's register file as the core writes it through the register slots: masked
// writes, reads of what was written.
struct Registers {
    UCHAR bytes[0x10000] = {};
    static int read(cr* chip, USHORT addr, UCHAR* value)
    {
        *value = static_cast<Registers*>(chip->extra)->bytes[addr];
        return 0;
    }
    static int write(cr* chip, USHORT addr, UCHAR mask, UCHAR value)
    {
        UCHAR& b = static_cast<Registers*>(chip->extra)->bytes[addr];
        b = UCHAR((b & ~mask) | (value & mask));
        return 0;
    }
};

struct Reader {
    Registers regs;
    cr_ops register_ops{};
    cr chip{};
    scsi object{};
    cm manager{};
    card sd{};
    sd_card block{};

    Reader()
    {
        chip.scsi = &object;
        chip.cm = &manager;
        chip.tavx_stat = TAVX_STAT_IDLE;
        register_ops.rd_reg = Registers::read;
        register_ops.wr_reg = Registers::write;
        chip.ops = &register_ops;
        chip.extra = &regs;
        manager.cr = &chip;
        KeInitializeSpinLock(&manager.lock);
        InitializeListHead(&manager.cards);
        sd.name = "sd";
        sd.class_id = CARD_CLASS_SD;
        sd.cm = &manager;
        sd.extra = &block;
        sd.capacity = 0x1000;
        sd.flags = CARD_INSERTED | CARD_READY;
        InsertTailList(&manager.cards, &sd.link);
    }

    // Runs one command with a buffer of `length` bytes; returns the handler's result.
    int run(Bytes cdb, ULONG length, Bytes* reply = nullptr, int dir = DATA_FROM_DEVICE, UCHAR privileged = 0)
    {
        cdb.resize(16);
        buffer.assign(length, 0xEE);
        request = srb{};
        request.cmnd = cdb.data();
        request.cdb_len = 16;
        request.request_buffer = buffer.data();
        request.request_bufflen = length;
        request.data_dir = dir;
        request.privileged = privileged;
        const int result = scsi_handler(&request, &chip);
        if (reply != nullptr)
            reply->assign(buffer.begin(), buffer.begin() + (length - ULONG(request.resid)));
        return result;
    }
    Bytes sense() const { return Bytes(object.sense[0], object.sense[0] + SCSI_SENSE_LEN); }

    Bytes buffer;
    srb request{};
};

inline Bytes fixed_sense(UCHAR key, UCHAR asc, UCHAR ascq, UCHAR sks0 = 0, UCHAR sks2 = 0)
{
    return {0x70, 0, key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, asc, ascq, 0, sks0, 0, sks2};
}

} // namespace scsi_test
