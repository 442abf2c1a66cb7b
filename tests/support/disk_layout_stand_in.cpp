// Partition tables and volume ids of the stand-in disk (see disk_layout_stand_in.h).
#include "disk_layout_stand_in.h"

#include <algorithm>
#include <cstring>

#include "disk_class_stand_in.h"

namespace ntsim_test {

namespace {

constexpr ULONG kSector = 512;
constexpr UCHAR kProtectiveMbr = 0xEE;
// Byte offsets within sector 0. The table's four entries of 16 bytes end at 446 + 4 * 16 = 510,
// right where the 0x55 0xAA mark begins.
constexpr ULONG kMbrTable = 446, kMbrEntry = 16, kMbrSignature = 440;
constexpr ULONG kGptEntriesLba = 72, kGptEntryCount = 80, kGptEntrySize = 84;
// Caps the entry count a header may claim. With entries of at most one sector the array stays
// within 128 sectors, so count * size cannot overflow and the block count fits the USHORT that
// read takes.
constexpr ULONG kGptMaxEntries = 128;

// Copies with memcpy because on-disk fields need not be aligned (the boot sector's sector size
// sits at offset 11). There is no bounds check: the caller must keep at + sizeof(T) within
// `bytes`.
template <typename T>
T get(const std::vector<UCHAR>& bytes, size_t at)
{
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

bool read(StandInDisk* disk, ULONG lba, USHORT blocks, std::vector<UCHAR>* data)
{
    return disk->read(lba, blocks, kSector, data).srb_status == SRB_STATUS_SUCCESS;
}

// The reply is big endian: the last LBA, then the block size. The last LBA is widened before 1 is
// added, so 0xFFFFFFFF does not wrap to 0. A last LBA of 8191 with 512-byte blocks gives 8192 *
// 512 = 4 MiB. A failed command gives 0, which read_layout stores as the length of the
// superfloppy's entry.
ULONGLONG capacity_bytes(StandInDisk* disk)
{
    std::vector<UCHAR> reply;
    if (disk->execute({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &reply, 8).srb_status !=
        SRB_STATUS_SUCCESS)
        return 0;
    const ULONG last = ULONG(reply[0]) << 24 | ULONG(reply[1]) << 16 | ULONG(reply[2]) << 8 | reply[3];
    const ULONG block = ULONG(reply[4]) << 24 | ULONG(reply[5]) << 16 | ULONG(reply[6]) << 8 | reply[7];
    return (ULONGLONG(last) + 1) * block;
}

bool boot_sector(const std::vector<UCHAR>& s)
{
    return ((s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9) && get<USHORT>(s, 11) == kSector;
}

// Leaves `layout` untouched until the header and the array have both been read, so that after
// false read_layout can go on with the MBR entries. Once the style is set the result is true, even
// when no entry is used.
bool read_gpt(StandInDisk* disk, DiskLayout* layout)
{
    std::vector<UCHAR> header;
    if (!read(disk, 1, 1, &header) || std::memcmp(header.data(), "EFI PART", 8) != 0)
        return false;
    const ULONGLONG array_lba = get<ULONGLONG>(header, kGptEntriesLba);
    const ULONG count = std::min(get<ULONG>(header, kGptEntryCount), kGptMaxEntries);
    const ULONG size = get<ULONG>(header, kGptEntrySize);
    // The name field ends at byte 56 + 72 = 128, so a smaller entry would make the copies below
    // run into the next one or past the array. The array's LBA must fit the 32 bits that read
    // takes.
    if (size < 128 || size > kSector || array_lba > 0xFFFFFFFF)
        return false;
    std::vector<UCHAR> array;
    // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes or 32 sectors, and 5
    // entries (640 bytes) take 2.
    if (!read(disk, ULONG(array_lba), USHORT((count * size + kSector - 1) / kSector), &array))
        return false;
    layout->style = PARTITION_STYLE_GPT;
    for (ULONG i = 0; i < count; ++i) {
        const size_t at = size_t(i) * size;
        const GUID type = get<GUID>(array, at);
        static const GUID unused{};
        if (std::memcmp(&type, &unused, sizeof type) == 0)
            continue;
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = PARTITION_STYLE_GPT;
        e.StartingOffset.QuadPart = LONGLONG(get<ULONGLONG>(array, at + 32) * kSector);
        // The last LBA at offset 40 belongs to the partition, hence the + 1: LBAs 2048 to 4095 are
        // 2048 sectors.
        e.PartitionLength.QuadPart = LONGLONG((get<ULONGLONG>(array, at + 40) - get<ULONGLONG>(array, at + 32) + 1) * kSector);
        // Counts used entries, not slots: with slots 0 and 2 used the partitions are numbers 1 and
        // 2.
        e.PartitionNumber = ULONG(layout->entries.size() + 1);
        e.Gpt.PartitionType = type;
        e.Gpt.PartitionId = get<GUID>(array, at + 16);
        e.Gpt.Attributes = get<ULONGLONG>(array, at + 48);
        std::memcpy(e.Gpt.Name, array.data() + at + 56, sizeof e.Gpt.Name);
        layout->entries.push_back(e);
    }
    return true;
}

} // namespace

bool read_layout(StandInDisk* disk, DiskLayout* layout)
{
    *layout = DiskLayout{};
    std::vector<UCHAR> s;
    if (!read(disk, 0, 1, &s))
        return false;
    // Tested before the 0x55 0xAA mark because a FAT boot sector ends in the same two bytes, and
    // what it holds from offset 446 on would otherwise be taken for partition entries.
    if (boot_sector(s)) {
        layout->style = PARTITION_STYLE_MBR;
        layout->superfloppy = true;
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = PARTITION_STYLE_MBR;
        e.PartitionLength.QuadPart = LONGLONG(capacity_bytes(disk));
        e.PartitionNumber = 1;
        e.Mbr.RecognizedPartition = TRUE;
        layout->entries.push_back(e);
        return true;
    }
    if (s[510] != 0x55 || s[511] != 0xAA)
        return true;
    // Looks at the first entry's type alone. When read_gpt declines, the loop below lists the 0xEE
    // entry like any other MBR partition.
    if (s[kMbrTable + 4] == kProtectiveMbr && read_gpt(disk, layout))
        return true;
    bool named = false;
    for (ULONG i = 0; i < 4; ++i) {
        const size_t at = kMbrTable + i * kMbrEntry;
        PARTITION_INFORMATION_EX e{};
        e.PartitionStyle = PARTITION_STYLE_MBR;
        e.Mbr.PartitionType = s[at + 4];
        e.Mbr.BootIndicator = s[at] == 0x80;
        if (e.Mbr.PartitionType != 0) {
            named = true;
            // Widened to 64 bits before the multiplication: LBA 0x800000 * 512 is 4 GiB, which a
            // ULONG cannot hold.
            e.StartingOffset.QuadPart = LONGLONG(ULONGLONG(get<ULONG>(s, at + 8)) * kSector);
            e.PartitionLength.QuadPart = LONGLONG(ULONGLONG(get<ULONG>(s, at + 12)) * kSector);
            e.Mbr.HiddenSectors = get<ULONG>(s, at + 8);
            e.Mbr.RecognizedPartition = TRUE;
            // The number follows the slot, so used slots 0 and 2 become partitions 1 and 3. An
            // unused slot stays in the list with number 0, and readers of `entries` must skip it
            // by its type 0.
            e.PartitionNumber = i + 1;
        }
        layout->entries.push_back(e);
    }
    if (named) {
        layout->style = PARTITION_STYLE_MBR;
        layout->mbr_signature = get<ULONG>(s, kMbrSignature);
    } else {
        layout->entries.clear();
    }
    return true;
}

NTSTATUS layout_reply(const DiskLayout& layout, void* out, ULONG length, ULONG_PTR* information)
{
    // The structure declares one PartitionEntry, so an empty layout still needs room for one.
    const size_t needed = FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                          std::max<size_t>(layout.entries.size(), 1) * sizeof(PARTITION_INFORMATION_EX);
    *information = 0;
    if (out == nullptr || length < needed)
        return STATUS_BUFFER_TOO_SMALL;
    std::memset(out, 0, needed);
    auto* reply = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(out);
    reply->PartitionStyle = layout.style;
    reply->PartitionCount = ULONG(layout.entries.size());
    if (layout.style == PARTITION_STYLE_MBR)
        reply->Mbr.Signature = layout.mbr_signature;
    for (size_t i = 0; i < layout.entries.size(); ++i)
        reply->PartitionEntry[i] = layout.entries[i];
    *information = needed;
    return STATUS_SUCCESS;
}

// The order of the cases matters: GPT is tested before `removable`, so a removable GPT disk is
// named by its partition, while an MBR or RAW one gets the interface name.
std::vector<UCHAR> volume_unique_id(const DiskLayout& layout, bool removable, const std::u16string& disk_interface)
{
    std::vector<UCHAR> id;
    if (layout.style == PARTITION_STYLE_GPT && !layout.entries.empty()) {
        static constexpr char prefix[] = "DMIO:ID:";
        constexpr size_t prefix_len = sizeof(prefix) - 1;
        id.resize(prefix_len + sizeof(GUID));
        std::memcpy(id.data(), prefix, prefix_len);
        std::memcpy(id.data() + prefix_len, &layout.entries.front().Gpt.PartitionId, sizeof(GUID));
    } else if (removable) {
        std::u16string text = disk_interface;
        if (text.compare(0, 4, u"\\??\\") == 0)
            text.replace(0, 4, u"_??_");
        const auto* bytes = reinterpret_cast<const UCHAR*>(text.data());
        id.assign(bytes, bytes + text.size() * sizeof(char16_t));
    } else if (layout.style == PARTITION_STYLE_MBR && !layout.superfloppy && !layout.entries.empty()) {
        for (const PARTITION_INFORMATION_EX& e : layout.entries) {
            if (e.Mbr.PartitionType == 0)
                continue;
            // Taken from the first used slot, after which the loop ends. A partition at LBA 2048
            // has offset 0x100000, stored behind the four signature bytes as 00 00 10 00 00 00 00
            // 00.
            const ULONGLONG offset = ULONGLONG(e.StartingOffset.QuadPart);
            id.resize(12);
            std::memcpy(id.data(), &layout.mbr_signature, 4);
            std::memcpy(id.data() + 4, &offset, 8);
            break;
        }
    }
    return id;
}

} // namespace ntsim_test
