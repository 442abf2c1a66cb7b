#include "ms_profile.h"

#include <algorithm>

namespace hwsim::cards {

namespace {

// Attribute area layout: signature, entry count, 12-byte entries from offset 16,
// entry data from offset 416 on.
constexpr size_t kAreaSize = 32768;
constexpr size_t kSysInfoAt = 0x1A0, kModelNameAt = 0x200;
constexpr uint8_t kIdSysInfo = 0x10, kIdSysInfoXc = 0x13, kIdModelName = 0x15;
constexpr size_t kSysInfoSize = 96, kModelNameSize = 48;

void put_be(uint8_t* p, uint32_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++)
        p[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

void put_entry(uint8_t* area, unsigned i, uint32_t addr, uint32_t size, uint8_t id)
{
    uint8_t* e = area + 16 + 12 * i;
    put_be(e, addr, 4);
    put_be(e + 4, size, 4);
    e[8] = id;
}

// The built-in cards: what sets each apart.
struct Builtin {
    const char* name;
    MsKind kind;
    uint8_t if_mode;
    uint32_t block_size, total_blocks, max_clock_hz;
    uint8_t power_class_mode;
    Nanoseconds page_read, page_write;
    const char* model_name;
};
const Builtin kBuiltins[] = {
        // 1 GiB, 4-bit bus up to 40 MHz; the card reads at 16 MB/s, writes at 10 MB/s.
        {"ms-pro", MsKind::Pro, 0, 64, 32768, 40000000, 0, 32000, 51200, "MEMORYSTICK PRO 1GB"},
        // 4 GiB less a little, 8-bit bus up to 60 MHz; reads at 32 MB/s, writes at 20 MB/s.
        {"ms-pro-hg", MsKind::ProHg, 7, 128, 0xF000, 60000000, 0, 16000, 25600, "MEMORYSTICK PRO-HG 4GB"},
        // 64 GiB, 8-bit bus up to 60 MHz, power classes up to 2; reads at 40 MB/s, writes at 25 MB/s.
        {"ms-xc", MsKind::Xc, 7, 256, 0x80000, 60000000, 2, 12800, 20480, "MEMORYSTICK XC 64GB"},
};

MsProfile from_builtin(const Builtin& b)
{
    MsProfile p;
    p.name = b.name;
    p.kind = b.kind;
    p.startup_time = 200000000; // 200 ms
    p.format_steps = 4;
    p.format_step_time = 300000000; // 300 ms
    for (unsigned i = 0; i < 16; i++)
        p.card_id[i] = uint8_t(0x30 + i + 16 * unsigned(b.kind));
    p.if_mode = b.if_mode;
    p.block_size = b.block_size;
    p.total_blocks = b.total_blocks;
    p.max_clock_hz = b.max_clock_hz;
    p.power_class_mode = b.power_class_mode;
    p.page_read = b.page_read;
    p.page_write = b.page_write;
    p.model_name = b.model_name;
    return p;
}

} // namespace

std::vector<uint8_t> MsProfile::attribute_area() const
{
    std::vector<uint8_t> a(kAreaSize, 0);
    a[0] = 0xA5;
    a[1] = 0xC3;
    a[4] = 2;
    const bool xc = kind == MsKind::Xc;
    put_entry(a.data(), 0, kSysInfoAt, kSysInfoSize, xc ? kIdSysInfoXc : kIdSysInfo);
    put_entry(a.data(), 1, kModelNameAt, kModelNameSize, kIdModelName);
    uint8_t* s = &a[kSysInfoAt];
    s[0] = xc ? 3 : 2; // class code
    if (xc) {
        put_be(s + 6, total_blocks, 4);
        put_be(s + 32, block_size, 4);
    } else {
        put_be(s + 2, block_size, 2);
        put_be(s + 6, total_blocks, 2);
    }
    s[46] = uint8_t((power_class_mode & 3) << 3);
    s[56] = device_type;
    std::copy(card_id, card_id + 16, s + 64);
    std::fill(&a[kModelNameAt], &a[kModelNameAt] + kModelNameSize, uint8_t(' '));
    std::copy_n(model_name.begin(), std::min(model_name.size(), kModelNameSize), &a[kModelNameAt]);
    return a;
}

const std::vector<std::string>& builtin_ms_profile_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Builtin& b : kBuiltins)
            v.push_back(b.name);
        return v;
    }();
    return names;
}

bool builtin_ms_profile(const std::string& name, MsProfile* out)
{
    for (const Builtin& b : kBuiltins) {
        if (name == b.name) {
            *out = from_builtin(b);
            return true;
        }
    }
    return false;
}

} // namespace hwsim::cards
