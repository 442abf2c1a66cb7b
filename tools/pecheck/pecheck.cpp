// pecheck <image.sys> <pe32|pe32+>
// Checks that a driver image is what Windows loads as a kernel-mode driver:
// the expected PE format, subsystem native, an entry point, and an import table
// that names only ntoskrnl.exe and HAL.dll. Exit status 0 when it is.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Loads the whole image into memory and walks it in file order: DOS header, PE signature, COFF
// header, optional header, section table, import descriptors. The first check that fails ends the
// run with status 1; a wrong argument count gives 2. Reads beyond the end yield 0, so a truncated
// header fails a later comparison instead of reading outside the buffer. Import locations are
// RVAs, so the section table must be collected before they can be turned into file offsets.
struct Image {
    std::vector<uint8_t> bytes;

    // Subtracting after the first test avoids the wraparound that off + len could have: with 100
    // bytes, offset 96 and length 8, 8 <= 4 is false.
    bool has(size_t off, size_t len) const { return off <= bytes.size() && len <= bytes.size() - off; }
    uint16_t u16(size_t off) const { return has(off, 2) ? uint16_t(bytes[off] | bytes[off + 1] << 8) : 0; }
    uint32_t u32(size_t off) const { return has(off, 4) ? uint32_t(u16(off) | uint32_t(u16(off + 2)) << 16) : 0; }
};

struct Section {
    uint32_t va, vsize, raw, rawsize;
};

int fail(const char* what, const char* path)
{
    std::fprintf(stderr, "%s: %s\n", path, what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pecheck <image> <pe32|pe32+>\n");
        return 2;
    }
    const char* path = argv[1];
    const bool want64 = std::strcmp(argv[2], "pe32+") == 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail("cannot open", path);
    Image img{std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})};

    if (img.u16(0) != 0x5A4D)
        return fail("no MZ header", path);
    const uint32_t pe = img.u32(0x3C);
    if (img.u32(pe) != 0x00004550)
        return fail("no PE signature", path);
    const size_t coff = pe + 4;
    const uint16_t machine = img.u16(coff);
    const uint16_t nsections = img.u16(coff + 2);
    const uint16_t optsize = img.u16(coff + 16);
    const size_t opt = coff + 20;
    const uint16_t magic = img.u16(opt);
    if (magic != (want64 ? 0x20B : 0x10B))
        return fail(want64 ? "not PE32+" : "not PE32", path);
    if (machine != (want64 ? 0x8664 : 0x14C))
        return fail("wrong machine", path);
    // Offsets 16 and 68 hold for both formats: PE32+ drops BaseOfData but widens ImageBase by the
    // same four bytes.
    if (img.u16(opt + 68) != 1)
        return fail("subsystem is not native", path);
    if (img.u32(opt + 16) == 0)
        return fail("no entry point", path);
    // PE32+ widens four stack and heap sizes to 8 bytes, hence 16 more. Directory entries take 8
    // bytes and imports are the second, hence dirs + 8.
    const size_t dirs = opt + (want64 ? 112 : 96);
    const uint32_t import_rva = img.u32(dirs + 8);
    if (import_rva == 0)
        return fail("no import table", path);

    std::vector<Section> sections;
    const size_t sect = opt + optsize;
    for (uint16_t i = 0; i < nsections; i++) {
        const size_t s = sect + i * 40u;
        sections.push_back({img.u32(s + 12), img.u32(s + 8), img.u32(s + 20), img.u32(s + 16)});
    }
    // Maps an RVA through its section: with va 0x2000 and raw 0x800, 0x2010 becomes 0x810. Only
    // one byte is checked there, so callers must bound longer reads themselves.
    auto file_offset = [&](uint32_t rva, size_t& off) {
        for (const Section& s : sections) {
            const uint32_t span = s.vsize > s.rawsize ? s.vsize : s.rawsize;
            if (rva >= s.va && rva < s.va + span) {
                off = size_t(rva - s.va) + s.raw;
                return img.has(off, 1);
            }
        }
        return false;
    };

    size_t desc;
    if (!file_offset(import_rva, desc))
        return fail("import table outside the image", path);
    int count = 0;
    // A descriptor with a zero name RVA ends the table; reaching the end of the image first is a
    // failure.
    for (;; desc += 20) {
        if (!img.has(desc, 20))
            return fail("import table runs off the image", path);
        const uint32_t name_rva = img.u32(desc + 12);
        if (name_rva == 0)
            break;
        size_t name;
        if (!file_offset(name_rva, name))
            return fail("import name outside the image", path);
        std::string dll;
        while (img.has(name, 1) && img.bytes[name] != 0)
            dll += char(img.bytes[name++]);
        if (strcasecmp(dll.c_str(), "ntoskrnl.exe") != 0 && strcasecmp(dll.c_str(), "hal.dll") != 0) {
            std::fprintf(stderr, "%s: imports %s\n", path, dll.c_str());
            return 1;
        }
        std::printf("%s: imports %s\n", path, dll.c_str());
        count++;
    }
    if (count == 0)
        return fail("imports nothing", path);
    std::printf("%s: %s, native, entry 0x%x\n", path, want64 ? "PE32+" : "PE32", img.u32(opt + 16));
    return 0;
}
