// Start of the function device on a PCI function whose registers all read
// ones, as a reader that has gone does: its identification is not trusted,
// with or without the device-id check, and the removal that follows leaves
// nothing behind.
#include <cstring>
#include <string>

#include <orlune/frame/driver.h>
#include <orlune/frame/general.h>

#include "newest_trace.h"
#include "support/pci_stand_in.h"

namespace {

class PnpStart : public ntsim_test::PciStandIn {
protected:
    void set_dword(const char16_t* name, ULONG value)
    {
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        UNICODE_STRING n;
        n.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(name));
        n.Length = n.MaximumLength = static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2);
        ASSERT_EQ(ZwSetValueKey(key, &n, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
        ZwClose(key);
    }
};

TEST_F(PnpStart, AReaderReadingAllOnesNeverStarts)
{
    run([&] {
        PDRIVER_OBJECT orlune = load_and_start(DriverEntry, u"orlune", kHardwareId);
        EXPECT_EQ(ntsim::pnp::state(pdo()), ntsim::pnp::DeviceState::StartFailed);
        EXPECT_TRUE(trace_holds("the reader reads all ones"));

        // The same device again, with the device-id check off.
        set_dword(u"uExtChkDeviceId", 0);
        ntsim::pnp::remove_all();
        EXPECT_EQ(kernel.pool().stats(POOL_TAG_DEVICE).blocks, 0u);
        EXPECT_EQ(kernel.pool().stats(POOL_TAG_REGISTRY).blocks, 0u);
        ntsim::pnp::bind_driver(kHardwareId, orlune);
        ntsim::pnp::enumerate_machine();
        EXPECT_EQ(ntsim::pnp::state(pdo()), ntsim::pnp::DeviceState::StartFailed);
        EXPECT_TRUE(ntsim::pnp::children(pdo()).empty());
        finish(orlune);
        EXPECT_EQ(kernel.pool().stats(POOL_TAG_DEVICE).blocks, 0u);
    });
}

} // namespace
