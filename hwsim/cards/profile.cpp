#include "profile.h"

#include <cstring>

namespace hwsim::cards {

bool CardProfile::block_addressed() const
{
    if (is_sd())
        return ocr & ocr::kCcs;
    return (ocr & ocr::kAccessModeMask) == ocr::kSectorMode;
}

CsdKind CardProfile::csd_kind() const
{
    if (!is_sd())
        return CsdKind::Mmc;
    switch (field(csd, csd::kStructureHi, csd::kStructureLo)) {
    case 1: return CsdKind::SdV2;
    case 2: return CsdKind::SdV3;
    default: return CsdKind::SdV1;
    }
}

uint64_t CardProfile::capacity() const
{
    if (!is_sd() && block_addressed())
        return uint64_t(get_le32(&ext_csd[ext_csd::kSecCount])) * 512;
    return csd_capacity(csd, csd_kind());
}

uint8_t CardProfile::erased_byte() const
{
    if (is_sd())
        return field(scr, 55, 55) ? 0xFF : 0x00; // DATA_STAT_AFTER_ERASE
    return ext_csd[181] ? 0xFF : 0x00;           // ERASED_MEM_CONT
}

namespace {

constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

Reg128 make_cid(const char* oem, const char* product, uint32_t serial)
{
    Reg128 c{};
    c[0] = 0x5A;              // manufacturer
    c[1] = uint8_t(oem[0]); c[2] = uint8_t(oem[1]);
    std::memcpy(&c[3], product, std::min<size_t>(5, std::strlen(product)));
    c[8] = 0x10;              // revision 1.0
    c[9] = uint8_t(serial >> 24); c[10] = uint8_t(serial >> 16); c[11] = uint8_t(serial >> 8); c[12] = uint8_t(serial);
    c[13] = 0x01; c[14] = 0x7A; // manufactured 2023
    seal_crc(c);
    return c;
}

void set_u16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Programming speed of a card class: pages of `page` bytes programmed at `mb_per_s`
// (10^6 bytes a second), `au_ms` more for each new allocation unit of `au` bytes and
// `random_us` more for a page that does not continue the data before it.
constexpr WriteTiming programs(uint32_t page, double mb_per_s, uint64_t au, unsigned au_ms, uint32_t buffers,
                               unsigned random_us)
{
    return {page,    Nanoseconds(double(page) * 1e3 / mb_per_s + 0.5), au, Nanoseconds(au_ms) * 1'000'000,
            buffers, Nanoseconds(random_us) * 1'000};
}

// Time of each 512-byte block a card reads at `mb_per_s` (10^6 bytes a second).
constexpr Nanoseconds reads(double mb_per_s) { return Nanoseconds(512e3 / mb_per_s + 0.5); }

constexpr Nanoseconds kUhs2ReadLatency = 20'000;

struct SdCardSpec {
    const char* name;
    const char* oem;     // CID OEM id (2 characters)
    const char* product; // CID product name (5 characters)
    CsdKind kind;
    uint64_t capacity;
    uint32_t ocr_caps;   // beyond the voltage window
    bool cmd8;
    uint8_t sd_spec;     // SCR SD_SPEC
    uint8_t security;    // SCR SD_SECURITY
    uint8_t cmd_support; // SCR CMD_SUPPORT
    uint16_t group1;     // CMD6 access modes offered
    uint16_t group2;     // CMD6 command-system functions offered
    uint16_t group4;     // CMD6 current limits offered
    uint8_t speed_class; // SD status SPEED_CLASS: 0 none, 1 class 2, 2 class 4, 3 class 6, 4 class 10
    uint8_t uhs_grade;   // SD status UHS_SPEED_GRADE (U1, U3)
    uint8_t video_class; // SD status VIDEO_SPEED_CLASS (6, 10, 30, 60, 90; 0 none)
    WriteTiming write;
    Nanoseconds block_read; // the card's own read rate (0: the bus's)
    bool pcie;           // SD Express
    Uhs2Kind uhs2 = Uhs2Kind::none;
    bool a2 = false;     // application performance class 2: command queue and cache
};

// Access modes: bit 0 default/SDR12, 1 high speed/SDR25, 2 SDR50, 3 SDR104,
// 4 DDR50, 5 DDR200. Command system: bit 0 default, bit 14 the vendor DDR200
// function.
// Write speeds of their class, and the classes their SD status declares, each the highest
// whose minimum the card's sustained write over whole allocation units meets (speed class
// 2/4/6/10: 2/4/6/10 MB/s, U1/U3: 10/30 MB/s, V6..V90: 6..90 MB/s, as the SD speed-class
// definitions set them): the SD 1.x card predates the classes and writes below class 2's
// 2 MB/s, SDSC 2.0 a class 4 card, SDHC/SDXC/SDUC class 10, the UHS-I cards U3 (SDR104 a
// fast one), the UHS-II cards V90. Random writes (a page that does not continue the data
// before it) cost what cards of each class show for 4 KiB random writes in published
// measurements: a few to a few tens a second for the old and slow cards (40 and 25 ms),
// about a hundred for class 10 SDHC (10 ms), a few hundred for class 10 SDXC and UHS-I U3
// cards (5 and 2.5 ms), the A2 card without its cache above the A1 minimum of 500 a second.
// The UHS-II cards read below their link's top rate, as UHS-II cards do (300 MB/s for a
// full card, 200 MB/s for one of range A only); the UHS-I cards read at their bus's rate.
constexpr SdCardSpec kSdCards[] = {
    {"sdsc-v1", "HW", "SIMSD", CsdKind::SdV1, 512 * MiB, 0, false, 0, 0, 0, 0x0001, 0x0001, 0x0001, 0, 0, 0,
     programs(4 * KiB, 2, 512 * KiB, 20, 1, 40'000), 0, false},
    {"sdsc-v2", "HW", "SIMSD", CsdKind::SdV1, 2 * GiB, 0, true, 2, 2, 0, 0x0003, 0x0001, 0x0001, 2, 0, 0,
     programs(8 * KiB, 6, 1 * MiB, 20, 1, 25'000), 0, false},
    {"sdhc", "HW", "SIMSD", CsdKind::SdV2, 8 * GiB, ocr::kCcs, true, 2, 3, 0x2, 0x0003, 0x0001, 0x0001, 4, 0, 0,
     programs(16 * KiB, 20, 4 * MiB, 10, 1, 10'000), 0, false},
    {"sdxc", "HW", "SIMSD", CsdKind::SdV2, 64 * GiB, ocr::kCcs, true, 2, 4, 0x3, 0x0003, 0x0001, 0x0001, 4, 0, 0,
     programs(16 * KiB, 25, 4 * MiB, 10, 2, 5'000), 0, false},
    {"sduc", "HW", "SIMSD", CsdKind::SdV3, 4 * TiB, ocr::kCcs | ocr::kCo2t, true, 2, 4, 0x3, 0x0003, 0x0001, 0x0001, 4,
     0, 0, programs(16 * KiB, 25, 4 * MiB, 10, 2, 5'000), 0, false},
    {"uhs-sdr50", "HW", "SIMSD", CsdKind::SdV2, 32 * GiB, ocr::kCcs | ocr::kS18a, true, 2, 4, 0x3, 0x0007, 0x0001,
     0x0003, 4, 3, 30, programs(16 * KiB, 40, 16 * MiB, 20, 2, 2'500), 0, false},
    {"uhs-sdr104", "HW", "SIMSD", CsdKind::SdV2, 64 * GiB, ocr::kCcs | ocr::kS18a, true, 2, 4, 0x3, 0x001F, 0x0001,
     0x000F, 4, 3, 60, programs(16 * KiB, 85, 16 * MiB, 20, 2, 2'500), 0, false},
    {"uhs-ddr50", "HW", "SIMSD", CsdKind::SdV2, 64 * GiB, ocr::kCcs | ocr::kS18a, true, 2, 4, 0x3, 0x0017, 0x0001,
     0x0003, 4, 3, 30, programs(16 * KiB, 40, 16 * MiB, 20, 2, 2'500), 0, false},
    // DDR200 both ways: group 1 function 5 and the vendor function 14 of group 2,
    // under a CID ("SD" OEM, product "SF...") that readers know as DDR200-capable.
    {"uhs-ddr200", "SD", "SF200", CsdKind::SdV2, 128 * GiB, ocr::kCcs | ocr::kS18a, true, 2, 4, 0x3, 0x003F, 0x4001,
     0x000F, 4, 3, 60, programs(32 * KiB, 100, 16 * MiB, 20, 2, 2'500), 0, false},
    // An SD Express card: PCI Express when the host offers it, else UHS-I up to SDR104.
    {"sd-express", "HW", "SIMSE", CsdKind::SdV2, 128 * GiB, ocr::kCcs | ocr::kS18a, true, 2, 4, 0x3, 0x001F, 0x0001,
     0x000F, 4, 3, 60, programs(16 * KiB, 85, 16 * MiB, 20, 2, 2'500), 0, true},
    // UHS-II cards (OCR bit 29), UHS-I up to SDR104 on the legacy bus; quicker to their
    // first block (kUhs2ReadLatency) and programming 16 KiB pages one at a time.
    {"uhs2-b", "HW", "SIMU2", CsdKind::SdV2, 64 * GiB, ocr::kCcs | ocr::kS18a | ocr::kUhs2, true, 2, 4, 0x3, 0x001F,
     0x0001, 0x000F, 4, 3, 90, programs(16 * KiB, 240, 16 * MiB, 20, 1, 2'000), reads(300), false, Uhs2Kind::full},
    {"uhs2-a", "HW", "SIMU2", CsdKind::SdV2, 64 * GiB, ocr::kCcs | ocr::kS18a | ocr::kUhs2, true, 2, 4, 0x3, 0x001F,
     0x0001, 0x000F, 4, 3, 90, programs(16 * KiB, 150, 16 * MiB, 20, 1, 2'000), reads(200), false,
     Uhs2Kind::range_a},
    {"uhs2-no-train", "HW", "SIMU2", CsdKind::SdV2, 64 * GiB, ocr::kCcs | ocr::kS18a | ocr::kUhs2, true, 2, 4, 0x3,
     0x001F, 0x0001, 0x000F, 4, 3, 90, programs(16 * KiB, 150, 16 * MiB, 20, 1, 2'000), reads(200), false,
     Uhs2Kind::no_train},
    // A UHS-II card of PHY revision 2: speed ranges C and D besides A and B.
    {"uhs2-d", "HW", "SIMU2", CsdKind::SdV2, 64 * GiB, ocr::kCcs | ocr::kS18a | ocr::kUhs2, true, 2, 4, 0x3, 0x001F,
     0x0001, 0x000F, 4, 3, 90, programs(16 * KiB, 240, 16 * MiB, 20, 1, 2'000), reads(300), false,
     Uhs2Kind::ranges_cd},
    // An A2 card: application performance class 2 with a 32-task queue, a write cache and
    // the extension registers (SD 6.0), slow to reach its media, so only a queue keeps it busy.
    {"a2-sdr104", "HW", "SIMA2", CsdKind::SdV2, 64 * GiB, ocr::kCcs | ocr::kS18a, true, 2, 4, 0xF, 0x001F, 0x0001,
     0x000F, 4, 3, 60, programs(16 * KiB, 85, 16 * MiB, 20, 2, 1'200), 0, false, Uhs2Kind::none, true},
};

// Receive and transmit windows for the tuned modes; other modes work at every phase.
void tuned_windows(CardProfile& p)
{
    p.sample_windows[unsigned(Timing::Sdr50)] = {4, 16};
    p.sample_windows[unsigned(Timing::Sdr104)] = {26, 10}; // wraps 26..3
    p.drive_windows[unsigned(Timing::Sdr104)] = {8, 14};
    p.sample_windows[unsigned(Timing::Ddr50)] = {10, 12};
    p.sample_windows[unsigned(Timing::Ddr200)] = {20, 8};
    p.drive_windows[unsigned(Timing::Ddr200)] = {12, 10};
    p.sample_windows[unsigned(Timing::Hs200)] = {28, 9}; // wraps 28..4
    p.drive_windows[unsigned(Timing::Hs200)] = {6, 12};
}

CardProfile sd_profile(const SdCardSpec& s, uint32_t serial)
{
    CardProfile p;
    p.name = s.name;
    p.family = CardFamily::Sd;
    p.ocr = 0x00FF8000 | s.ocr_caps;
    p.answers_cmd8 = s.cmd8;
    p.pcie = s.pcie;
    p.uhs2 = s.uhs2;
    if (s.uhs2 != Uhs2Kind::none)
        p.read_latency = kUhs2ReadLatency;
    p.cid = make_cid(s.oem, s.product, serial);
    const uint16_t ccc = s.sd_spec ? 0x5B5 : 0x1B5; // class 10 (switch) from SD 1.10 on
    p.csd = make_csd(s.kind, s.capacity, 0x32, ccc);
    p.scr = {uint8_t(s.sd_spec), uint8_t(s.security << 4 | 0x5), uint8_t(s.sd_spec >= 2 ? 0x80 : 0), s.cmd_support, 0, 0, 0, 0};
    p.sd_status[8] = s.speed_class;
    p.sd_status[10] = 0x90; // AU 4 MiB
    set_u16(&p.sd_status[11], 0x0040);
    p.sd_status[13] = 0x0A << 2 | 1; // erase time-out and offset
    p.sd_status[14] = s.ocr_caps & ocr::kS18a ? uint8_t(s.uhs_grade << 4 | 0x9) : 0; // UHS grade, UHS AU 4 MiB
    p.sd_status[15] = s.video_class;
    p.block_read = s.block_read;
    set_u16(&p.switch_status[0], 200); // mA
    set_u16(&p.switch_status[12], s.group1);
    set_u16(&p.switch_status[10], s.group2);
    set_u16(&p.switch_status[8], s.ocr_caps & ocr::kS18a ? 0x000F : 0x0001);
    set_u16(&p.switch_status[6], s.group4);
    set_u16(&p.switch_status[4], 0x0001);
    set_u16(&p.switch_status[2], 0x0001);
    p.switch_status[17] = 1; // busy bits valid
    p.max_width = 4;
    p.write = s.write;
    p.max_clock_hz = s.group1 & 0x28 ? 208'000'000 : s.group1 & 0x04 ? 100'000'000 : 52'000'000;
    tuned_windows(p);
    if (s.a2) {
        // CCC adds class 1 (command queue) and 11 (extension registers); SD_SPEC4 and
        // SD status: APP_PERF_CLASS 2, queue depth 31 (32 tasks), cache supported.
        p.csd = make_csd(s.kind, s.capacity, 0x32, ccc | 0x802);
        p.scr[2] |= 0x04;
        p.sd_status[21] = 0x02;
        p.sd_status[22] = 31 << 3 | 0x04;
        // Queued reads one after another at 200 us each (5,000 a second against the A2
        // minimum of 4,000); cached random pages written back at 150 us more than a page's
        // program (about 2,900 random 4 KiB writes a second, the 2,000-4,000 A2 cards
        // sustain; A2 asks for 2,000).
        p.read_latency = 200'000;
        p.task_latency_spread = 600'000;
        p.cache_random_program = 150'000;
    }
    return p;
}

struct MmcCardSpec {
    const char* name;
    uint64_t capacity;
    bool sector_mode;
    unsigned spec_vers;
    uint8_t rev;         // EXT_CSD_REV
    uint8_t device_type; // EXT_CSD DEVICE_TYPE
    uint32_t cache_kib;
    unsigned max_width;
    WriteTiming write;
    Nanoseconds cache_random_program;
};

// An MMC 3.x card of its time; eMMC 4.41 and 5.1 devices. Random 4 KiB writes as such
// devices show them: a few tens a second on the old card (30 ms), a few hundred on
// eMMC 4.41 (2 ms), a couple of thousand on eMMC 5.1 without its cache (500 us) and
// several thousand through its 1 MiB cache (20 us more than a page's program).
constexpr MmcCardSpec kMmcCards[] = {
    {"mmc3", 128 * MiB, false, 3, 0, 0, 0, 1, programs(2 * KiB, 1.5, 256 * KiB, 10, 1, 30'000), 0},
    {"emmc4", 4 * GiB, true, 4, 5, ext_csd::kTypeHs26 | ext_csd::kTypeHs52 | 0x04, 0, 8,
     programs(16 * KiB, 40, 4 * MiB, 10, 2, 2'000), 0},
    {"emmc51", 16 * GiB, true, 4, 8, ext_csd::kTypeHs26 | ext_csd::kTypeHs52 | 0x04 | 0x10, 1024, 8,
     programs(16 * KiB, 150, 8 * MiB, 10, 4, 500), 20'000},
};

CardProfile mmc_profile(const MmcCardSpec& s, uint32_t serial)
{
    CardProfile p;
    p.name = s.name;
    p.family = CardFamily::Mmc;
    p.ocr = 0x00FF8000 | (s.sector_mode ? ocr::kSectorMode | ocr::kMmcLowVoltage : 0);
    p.answers_cmd8 = false;
    p.cid = make_cid("HW", "SIMMC", serial);
    // Command class 11 (command queue) is offered by the cards of EXT_CSD revision 8 on.
    p.csd = make_csd(CsdKind::Mmc, s.sector_mode ? 2 * GiB : s.capacity, 0x32, s.rev >= 8 ? 0x8F5 : 0x0F5,
                     s.spec_vers);
    if (s.spec_vers >= 4) {
        p.ext_csd[ext_csd::kRev] = s.rev;
        p.ext_csd[ext_csd::kCsdStructure] = 2;
        p.ext_csd[ext_csd::kDeviceType] = s.device_type;
        if (s.sector_mode)
            put_le32(&p.ext_csd[ext_csd::kSecCount], uint32_t(s.capacity / 512));
        put_le32(&p.ext_csd[ext_csd::kCacheSize], s.cache_kib);
        if (s.rev >= 8) {
            p.ext_csd[ext_csd::kCmdqSupport] = 1;
            p.ext_csd[ext_csd::kCmdqDepth] = 31;
        }
    }
    p.max_width = s.max_width;
    p.write = s.write;
    if (s.cache_kib) {
        p.cache_pages = uint32_t(uint64_t(s.cache_kib) * KiB / s.write.page_size);
        p.cache_random_program = s.cache_random_program;
    }
    p.max_clock_hz = s.device_type & 0x10 ? 200'000'000 : 52'000'000;
    tuned_windows(p);
    return p;
}

struct CapacityRange {
    uint64_t min, max;
    const char* kind;
};

CapacityRange capacity_range(const CardProfile& p)
{
    if (!p.is_sd() && p.block_addressed())
        return {512, uint64_t(0xFFFFFFFF) * 512, "sector-mode MMC"};
    switch (p.csd_kind()) {
    case CsdKind::SdV2: return {512 * KiB, (uint64_t(1) << 22) * 512 * KiB, "SDHC/SDXC"};
    case CsdKind::SdV3: return {512 * KiB, (uint64_t(1) << 28) * 512 * KiB, "SDUC"};
    case CsdKind::SdV1: return {uint64_t(4) << 9, 4 * GiB, "SDSC"};
    case CsdKind::Mmc: return {uint64_t(4) << 9, 4 * GiB, "byte-mode MMC"};
    }
    return {0, 0, ""};
}

} // namespace

WriteTiming cache_timing(const CardProfile& p)
{
    WriteTiming t = p.write;
    t.buffer_pages = p.cache_pages;
    t.random_program = p.cache_random_program;
    return t;
}

bool set_capacity(CardProfile* p, uint64_t bytes, std::string* error)
{
    const CapacityRange r = capacity_range(*p);
    if (bytes < r.min || bytes > r.max) {
        *error = std::string("a ") + r.kind + " card holds " + std::to_string(r.min) + " to " + std::to_string(r.max) +
                 " bytes";
        return false;
    }
    if (!p->is_sd() && p->block_addressed()) {
        put_le32(&p->ext_csd[ext_csd::kSecCount], uint32_t(bytes / 512));
        return true;
    }
    const Reg128 old = p->csd;
    p->csd = make_csd(p->csd_kind(), bytes, uint8_t(field(old, csd::kTranSpeedHi, csd::kTranSpeedLo)),
                      uint16_t(field(old, csd::kCccHi, csd::kCccLo)), field(old, csd::kSpecVersHi, csd::kSpecVersLo));
    set_field(p->csd, csd::kFileFormatGrp, csd::kFileFormatLo, field(old, csd::kFileFormatGrp, csd::kFileFormatLo));
    seal_crc(p->csd);
    return true;
}

const std::vector<std::string>& builtin_profile_names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& s : kSdCards)
            n.push_back(s.name);
        for (const auto& s : kMmcCards)
            n.push_back(s.name);
        return n;
    }();
    return names;
}

bool builtin_profile(const std::string& name, CardProfile* out)
{
    uint32_t serial = 0x1000;
    for (const auto& s : kSdCards) {
        ++serial;
        if (name == s.name) {
            *out = sd_profile(s, serial);
            return true;
        }
    }
    for (const auto& s : kMmcCards) {
        ++serial;
        if (name == s.name) {
            *out = mmc_profile(s, serial);
            return true;
        }
    }
    return false;
}

} // namespace hwsim::cards
