#include <algorithm>

#include "ms_legacy_card.h"

namespace hwsim::cards {

namespace {

constexpr size_t kAttributeAt = 416;

void put_be16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

MsLegacyProfile base(const char* name, unsigned pages, unsigned blocks, uint8_t effective_high)
{
    MsLegacyProfile p;
    p.name = name;
    p.pages_per_block = pages;
    p.blocks = blocks;
    p.effective_high = effective_high;
    // A serial card moves 512 bytes in ~200 us at 20 MHz; the flash reads a page in
    // 50 us, programs it in 300 us and erases a block in 2 ms.
    p.page_read = 50000;
    p.page_program = 300000;
    p.block_erase = 2000000;
    for (unsigned i = 0; i < 16; i++)
        p.card_id[i] = uint8_t(0x60 + i);
    return p;
}

} // namespace

// Page 0 of a boot block: identifier 00 01, the attribute information from byte
// 416 (class 1 at 416, block size in KiB, block count, effective blocks, page
// size 512, the card id at 428, parallel support at 467, format type 1 (FAT) at
// 470, device type at 472).
std::vector<uint8_t> MsLegacyProfile::boot_page() const
{
    std::vector<uint8_t> page(512, 0);
    page[1] = 0x01;
    page[kAttributeAt] = 1; // class
    put_be16(&page[418], pages_per_block * 512 / 1024);
    put_be16(&page[420], blocks);
    page[422] = effective_high;
    page[423] = effective_low;
    put_be16(&page[424], 512);
    std::copy(card_id, card_id + 16, &page[kAttributeAt + 12]);
    page[467] = parallel ? 1 : 0;
    page[470] = 1; // format type: FAT
    page[472] = device_type;
    return page;
}

bool builtin_ms_legacy_profile(const std::string& name, MsLegacyProfile* out)
{
    if (name == "ms-legacy") {
        // 32 MB: 2048 blocks of 16 KiB, 63424 sectors; one listed defect, one factory bad block.
        MsLegacyProfile p = base("ms-legacy", 32, 2048, 7);
        p.defect_list = {700};
        p.bad_blocks = {1500};
        *out = p;
        return true;
    }
    if (name == "ms-legacy-small") {
        // 4 MB: 512 blocks of 8 KiB, 7904 sectors.
        *out = base("ms-legacy-small", 16, 512, 1);
        return true;
    }
    return false;
}

bool ms_legacy_profile_for_capacity(uint64_t bytes, MsLegacyProfile* out)
{
    constexpr uint64_t kMB = 1 << 20;
    if (bytes == 32 * kMB)
        return builtin_ms_legacy_profile("ms-legacy", out);
    const unsigned pages = bytes <= 8 * kMB ? 16 : 32;
    const uint64_t block_bytes = uint64_t(pages) * 512;
    if (bytes < 4 * kMB || bytes > 128 * kMB || (bytes & (bytes - 1)) != 0)
        return false;
    const unsigned blocks = unsigned(bytes / block_bytes);
    const unsigned effective = blocks / 512 * 496;
    *out = base("ms-legacy", pages, blocks, uint8_t(effective >> 8));
    out->effective_low = uint8_t(effective);
    return true;
}

} // namespace hwsim::cards
