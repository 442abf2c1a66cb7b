// Resource lists walked the way Windows drivers write them: indexing past the
// one-element arrays the records declare, through the nested path
// List[0].PartialResourceList.PartialDescriptors[i]. The host build must keep
// every iteration of such loops (cmake/host.cmake explains the flag it needs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <nt/kernel.h>

namespace {

// Kept out of line so the compiler sees only the declared array bounds, as it
// does in a driver that receives the list from the PnP manager.
__attribute__((noinline)) void fill(PCM_RESOURCE_LIST list, ULONG count)
{
    list->Count = 1;
    list->List[0].PartialResourceList.Count = count;
    for (ULONG i = 0; i < count; i++) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list->List[0].PartialResourceList.PartialDescriptors[i];
        d.Type = i % 2 ? CmResourceTypeInterrupt : CmResourceTypeMemory;
        d.u.Generic.Length = 0x1000 * (i + 1);
    }
}

__attribute__((noinline)) ULONG total_length(const CM_RESOURCE_LIST* list)
{
    ULONG total = 0;
    for (ULONG i = 0; i < list->List[0].PartialResourceList.Count; i++)
        total += list->List[0].PartialResourceList.PartialDescriptors[i].u.Generic.Length;
    return total;
}

__attribute__((noinline)) void fill(PIO_RESOURCE_REQUIREMENTS_LIST list, ULONG count)
{
    list->AlternativeLists = 1;
    list->List[0].Count = count;
    for (ULONG i = 0; i < count; i++)
        list->List[0].Descriptors[i].u.Generic.Length = i + 1;
}

__attribute__((noinline)) ULONG total_length(const IO_RESOURCE_REQUIREMENTS_LIST* list)
{
    ULONG total = 0;
    for (ULONG i = 0; i < list->List[0].Count; i++)
        total += list->List[0].Descriptors[i].u.Generic.Length;
    return total;
}

TEST(ResourceList, DescriptorsPastTheDeclaredArrayAreWrittenAndRead)
{
    for (ULONG count : {1u, 2u, 3u, 7u}) {
        const size_t size = sizeof(CM_RESOURCE_LIST) + (count - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
        auto* list = static_cast<PCM_RESOURCE_LIST>(std::calloc(1, size));
        fill(list, count);
        const ULONG expected = 0x1000 * count * (count + 1) / 2;
        EXPECT_EQ(total_length(list), expected) << count << " descriptors";
        // Byte by byte, where the layout puts them.
        const auto* bytes = reinterpret_cast<const UCHAR*>(list) +
                            offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
        for (ULONG i = 0; i < count; i++) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR d;
            std::memcpy(&d, bytes + i * sizeof d, sizeof d);
            EXPECT_EQ(d.u.Generic.Length, 0x1000 * (i + 1)) << "descriptor " << i << " of " << count;
        }
        std::free(list);
    }
}

TEST(ResourceList, RequirementDescriptorsPastTheDeclaredArrayAreWrittenAndRead)
{
    for (ULONG count : {1u, 3u, 6u}) {
        const size_t size = sizeof(IO_RESOURCE_REQUIREMENTS_LIST) + (count - 1) * sizeof(IO_RESOURCE_DESCRIPTOR);
        auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(std::calloc(1, size));
        fill(list, count);
        EXPECT_EQ(total_length(list), count * (count + 1) / 2) << count << " descriptors";
        std::free(list);
    }
}

} // namespace
