// Container identifiers of the children, by ContainerIdMode: the reader's own (read from
// its instance key, length-checked), a random GUID, a GUID from SHA-1 of the card type,
// LUN and PCI location, or none; and the name-based GUID's SHA-1 against known digests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ntsim/registry.h>

#include "frame_fixture.h"
#include "pnp_request.h"
#include "tavrel/frame/container_id.h"

namespace {

using frame_test::dword_line;
using Strings = std::vector<std::u16string>;

// The GUID's text as the children report it.
std::u16string guid_text(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

// The GUID is the first 16 bytes of the digest: the first three fields read little-endian.
TEST(PnpContainerIdSha1, KnownDigests)
{
    struct Case {
        std::string message;
        const char16_t* guid;
    };
    const Case cases[] = {
        {"abc", u"{363e99a9-0647-6a81-ba3e-25717850c26c}"},                                       // a9993e36...
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", u"{443e9884-3b1c-6ed2-baae-4aa1f95129e5}"},
        {std::string(55, 'a'), u"{dcbbc8c1-7922-286e-c0e1-5163d20899b6}"}, // padding fits the block
        {std::string(56, 'a'), u"{0f33dbc2-8360-4c85-99d4-b5bfb6e8f29f}"}, // the length needs a second block
        {std::string(64, 'a'), u"{82ba9800-5c4b-4216-7bd7-a1122a5a442a}"},
        {std::string(119, 'a'), u"{651097ee-a0aa-e017-632a-8ca6c77bb3bf}"},
    };
    for (const Case& c : cases) {
        GUID g;
        ASSERT_TRUE(tav_sha_create_guid(reinterpret_cast<const UCHAR*>(c.message.data()), ULONG(c.message.size()), &g));
        EXPECT_EQ(guid_text(g), c.guid) << c.message.size();
    }
    GUID g;
    const UCHAR one = 1;
    EXPECT_FALSE(tav_sha_create_guid(nullptr, 1, &g));
    EXPECT_FALSE(tav_sha_create_guid(&one, 0, &g));
    EXPECT_FALSE(tav_sha_create_guid(&one, 1, nullptr));
}

constexpr char READER_INSTANCE_KEY[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1F7A&DEV_3100&"
                                       "SUBSYS_31001F7A&REV_01\\3&11583659&0&00";
constexpr char16_t READER_CONTAINER[] = u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

class PnpContainerId : public frame_test::ReaderFixture {
protected:
    PnpContainerId()
    {
        const hwsim::kc::ChipId chip = hwsim::kc::ChipId::kc31;
        plug(&chip);
    }

    // The reader started with MAC 0 and the mode; `reader_value` is the reader's own
    // "ContainerID" line, if any.
    bool start(ULONG mode, const std::string& reader_value)
    {
        set_parameters(dword_line("MAC", 0) + dword_line("ContainerIdMode", mode));
        if (!reader_value.empty()) {
            EXPECT_TRUE(ntsim::registry::load_fixture("[" + std::string(READER_INSTANCE_KEY) + "]\n" + reader_value));
        }
        return start_reader() == STATUS_SUCCESS && ext()->ChildPdo[0] != nullptr;
    }
    pnp_test::Answer query()
    {
        return pnp_test::send_pnp(ext()->ChildPdo[0], IRP_MN_QUERY_ID,
                                  [](IO_STACK_LOCATION& s) { s.Parameters.QueryId.IdType = BusQueryContainerID; });
    }
    Strings container() { return pnp_test::query_id(ext()->ChildPdo[0], BusQueryContainerID); }
};

// Mode 1: the reader's own identifier, read once the bus relations are answered.
TEST_F(PnpContainerId, ReadersOwnIdentifier)
{
    with_driver([&] {
        ASSERT_TRUE(start(1, "\"ContainerID\"=sz:" + std::string(READER_CONTAINER, READER_CONTAINER + 38) + "\n"));
        ntsim::pnp::wait_idle();
        EXPECT_EQ(std::u16string(ext()->ReaderContainerId), READER_CONTAINER);
        EXPECT_EQ(container(), Strings{READER_CONTAINER});
    });
}

struct BadValueCase {
    const char* name;
    std::string value;
};

class PnpContainerIdBadValue : public PnpContainerId, public ::testing::WithParamInterface<BadValueCase> {};

INSTANTIATE_TEST_SUITE_P(
    Values, PnpContainerIdBadValue,
    ::testing::Values(BadValueCase{"missing", ""},
                      BadValueCase{"too_long", "\"ContainerID\"=sz:{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}abcdef\n"},
                      BadValueCase{"not_text", "\"ContainerID\"=dword:00000001\n"}),
    [](const ::testing::TestParamInfo<BadValueCase>& info) { return std::string(info.param.name); });

// Mode 1 without a usable value of the reader: the query fails and nothing is reported.
TEST_P(PnpContainerIdBadValue, FailsTheQuery)
{
    with_driver([&] {
        ASSERT_TRUE(start(1, GetParam().value));
        const pnp_test::Answer a = query();
        EXPECT_FALSE(NT_SUCCESS(a.status));
        EXPECT_EQ(a.information, 0u);
        EXPECT_EQ(ext()->ReaderContainerId[0], 0);
    });
}

// Mode 2: a new random identifier each time the system asks.
TEST_F(PnpContainerId, RandomEachTime)
{
    with_driver([&] {
        ASSERT_TRUE(start(2, ""));
        const Strings first = container(), second = container();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(first[0].size(), 38u);
        EXPECT_NE(first, second);
    });
}

// Mode 3: the GUID of {2, shown card type, LUN, bus, device, function, ten zeros}, the
// same every time for the same card type, LUN and PCI location.
TEST_F(PnpContainerId, NameBasedFromCardLunAndLocation)
{
    with_driver([&] {
        ASSERT_TRUE(start(3, ""));
        const pdx* child = static_cast<const pdx*>(ext()->ChildPdo[0]->DeviceExtension);
        const UCHAR name[16] = {2, child->ShownCardType, 0, 1, 0, 0};
        GUID expected;
        ASSERT_TRUE(tav_sha_create_guid(name, sizeof(name), &expected));
        EXPECT_EQ(container(), Strings{guid_text(expected)});
        EXPECT_EQ(container(), Strings{guid_text(expected)});
    });
}

// Any other mode leaves the container to the system.
TEST_F(PnpContainerId, OtherModesLeaveItToTheSystem)
{
    with_driver([&] {
        ASSERT_TRUE(start(0, ""));
        const pnp_test::Answer a = query();
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.information, 0u);
    });
}

} // namespace
