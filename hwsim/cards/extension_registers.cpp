// SD extension registers: CMD48 reads and CMD49 writes one page of a function's register
// space. Function 0 is the general information (a read-only list of the card's
// extension functions), function 1 the power management function (power-off
// notification), function 2 the performance enhancement function (cache enable, cache
// flush, command queue enable and mode). A card has them when its SCR offers CMD48/49.
#include <algorithm>
#include <cstring>

#include "extension_args.h"
#include "sd_card.h"

namespace hwsim::cards {

namespace {

using namespace extr;

// Power management function.
constexpr unsigned kPmStatus = 1;  // bit 4 notification supported, bit 0 ready for power-off
constexpr uint8_t kPmSupported = 0x10;
constexpr uint8_t kPmReady = 0x01;
constexpr unsigned kPmSetting = 2; // bit 0 power-off notification
// Performance enhancement function.
constexpr unsigned kPefCacheEnable = 0x104; // bit 0
constexpr unsigned kPefCacheFlush = 0x105;  // bit 0, cleared by the card when the flush ends
constexpr unsigned kPefQueue = 0x106;       // bit 0 enable, bit 1 sequential mode

void put_le16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// One extension descriptor of the general information at `at`: standard function code,
// the next descriptor, the 16-byte name at +24, the register-set count at +42 and the
// register-set words (bits 16:0 start address, bits 21:18 function number) from +44.
void describe(uint8_t* page, unsigned at, uint16_t code, uint16_t next, const char* name, unsigned fno,
              uint32_t start)
{
    put_le16(page + at, code);
    put_le16(page + at + 2, next);
    std::memcpy(page + at + 24, name, std::min<size_t>(16, std::strlen(name)));
    page[at + 42] = 1;
    put_le32(page + at + 44, uint32_t(fno) << 18 | start);
}

} // namespace

bool SdCard::has_extension_registers() const
{
    return profile_.is_sd() && (profile_.scr[3] & 0x04) && (profile_.scr[2] & 0x04);
}

// On an SD card through the performance function's queue enable, on an eMMC card through
// EXT_CSD CMDQ_MODE_EN.
bool SdCard::queue_on() const
{
    if (queue_depth() == 0)
        return false;
    return profile_.is_sd() ? (functions_regs_[kFnoPerformance][kPefQueue] & 1) != 0
                            : (ext_csd_[ext_csd::kCmdqModeEn] & 1) != 0;
}

bool SdCard::sd_cache_on() const { return functions_regs_[kFnoPerformance][kPefCacheEnable] & 1; }

uint8_t SdCard::extension_register(unsigned fno, unsigned addr) const
{
    return fno < kFunctions && addr < kFunctionPage ? functions_regs_[fno][addr] : 0;
}

// The settings of power-up: cache and queue off, nothing pending. A cache flush or a
// power-off notification in progress is forgotten; cached blocks stay until power goes.
void SdCard::reset_functions()
{
    functions_regs_ = {};
    clear_queue();
    flush_done_at_ = kForever;
    power_off_ready_at_ = kForever;
    if (!has_extension_registers())
        return;
    uint8_t* general = functions_regs_[kFnoGeneral].data();
    // A card with the vendor security function lists it first (the host looks for it
    // there); the standard functions follow.
    const unsigned first = profile_.vendor_security ? 112 : 16;
    put_le16(general + 2, uint16_t(first + 144)); // the length of what follows
    general[4] = profile_.vendor_security ? 3 : 2; // extensions
    if (profile_.vendor_security)
        describe(general, 16, 0, 112, kSecurityFunctionName, kFnoSecurity, 0);
    describe(general, first, 1, uint16_t(first + 96), "Power Management", kFnoPower, 0);
    describe(general, first + 96, 2, 0, "Performance Enh.", kFnoPerformance, 0x100);
    security_ = {};
    functions_regs_[kFnoPower][kPmStatus] = kPmSupported;
}

// Bits the host may change; every other byte is read-only.
uint8_t SdCard::writable_mask(unsigned fno, unsigned addr) const
{
    const bool cache = profile_.sd_status[22] & 0x04;
    if (fno == kFnoPower && addr == kPmSetting)
        return 0x01;
    if (fno == kFnoPerformance && (addr == kPefCacheEnable || addr == kPefCacheFlush))
        return cache ? 0x01 : 0;
    if (fno == kFnoPerformance && addr == kPefQueue)
        return queue_depth() ? 0x03 : 0;
    return 0;
}

// What a written register byte sets going: a flush (also when the cache is switched off),
// the power-off preparation, the queue switched off (its tasks are dropped).
void SdCard::function_changed(unsigned fno, unsigned addr, uint8_t before)
{
    const uint8_t now_value = functions_regs_[fno][addr];
    if (fno == kFnoPerformance && addr == kPefCacheFlush && (now_value & 1) && !(before & 1))
        flush_done_at_ = std::max(now() + profile_.switch_busy, cache_written_back());
    if (fno == kFnoPerformance && addr == kPefCacheEnable && !(now_value & 1) && (before & 1))
        flush_cache();
    if (fno == kFnoPerformance && addr == kPefQueue && !(now_value & 1))
        clear_queue();
    if (fno == kFnoPower && addr == kPmSetting && (now_value & 1) && !(before & 1))
        power_off_ready_at_ = now() + profile_.switch_busy;
}

// Work the card finishes on its own, seen when the host next looks: the end of a cache
// flush (the cache goes to the media and the flush bit clears) and the readiness for a
// power-off.
void SdCard::settle_functions()
{
    if (now() >= flush_done_at_) {
        flush_done_at_ = kForever;
        flush_cache();
        functions_regs_[kFnoPerformance][kPefCacheFlush] &= uint8_t(~1);
    }
    if (now() >= power_off_ready_at_) {
        power_off_ready_at_ = kForever;
        functions_regs_[kFnoPower][kPmStatus] |= kPmReady;
    }
}

void SdCard::read_extr_single(uint32_t arg, Reply& r)
{
    const unsigned fno = arg_fno(arg), addr = arg_addr(arg);
    const unsigned len = (arg & kArgMaskWrite) ? 1 : arg_len(arg);
    if (!(arg & kArgMio) && security_function(fno)) {
        security_read_single(addr, len, r);
        return;
    }
    if ((arg & kArgMio) || fno >= kFunctions || addr + len > kFunctionPage) {
        r.errors |= status::kOutOfRange;
        return;
    }
    settle_functions();
    std::vector<uint8_t> page(kFunctionPage, 0);
    std::copy_n(functions_regs_[fno].begin() + addr, len, page.begin());
    open_read(std::move(page), r);
}

void SdCard::write_extr_single(uint32_t arg, Reply& r)
{
    const unsigned fno = arg_fno(arg), addr = arg_addr(arg);
    const unsigned len = (arg & kArgMaskWrite) ? 1 : arg_len(arg);
    if (!(arg & kArgMio) && security_function(fno)) {
        security_write_single(arg, r);
        return;
    }
    if ((arg & kArgMio) || fno >= kFunctions || addr + len > kFunctionPage) {
        r.errors |= status::kOutOfRange;
        return;
    }
    open_write(kFunctionPage, &SdCard::extr_written, r);
    xfer_.address = arg; // the argument, kept for the written block
}

void SdCard::extr_written()
{
    const uint32_t arg = uint32_t(xfer_.address);
    const std::vector<uint8_t> block = xfer_.buffer;
    end_transfer();
    settle_functions();
    const unsigned fno = arg_fno(arg), addr = arg_addr(arg);
    const bool mask_write = arg & kArgMaskWrite;
    const unsigned len = mask_write ? 1 : arg_len(arg);
    for (unsigned i = 0; i < len; ++i) {
        uint8_t& reg = functions_regs_[fno][addr + i];
        const uint8_t before = reg;
        const uint8_t mask = uint8_t(writable_mask(fno, addr + i) & (mask_write ? arg & 0xFF : 0xFF));
        reg = uint8_t((reg & ~mask) | (block[i] & mask));
        if (reg != before)
            function_changed(fno, addr + i, before);
    }
}

} // namespace hwsim::cards
