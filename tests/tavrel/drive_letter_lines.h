// What the drive-letter tests share: the "MountedDevices" values Windows' mount manager
// writes (as registry fixture lines), the volume ids they hold, and the LUN drive map a
// reader's function device answers to a user-mode caller.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ntsim/io_host.h>
#include <support/user_caller.h>

#include "tavrel/frame/device_interface.h"
#include "tavrel/frame/dispatch.h"

namespace drive_letter_test {

// The value line "\DosDevices\X:"=hex:.. of a volume id.
inline std::string mounted_line(char letter, const std::vector<UCHAR>& id)
{
    std::string line = std::string("\"\\DosDevices\\") + letter + ":\"=hex:";
    char b[4];
    for (size_t i = 0; i < id.size(); i++) {
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : ",%02x", id[i]);
        line += b;
    }
    return line + "\n";
}

// Text as the UTF-16 bytes of a removable-media or disk id (no terminator).
inline std::vector<UCHAR> wide_bytes(const std::string& text)
{
    std::vector<UCHAR> bytes;
    for (char c : text) {
        bytes.push_back(UCHAR(c));
        bytes.push_back(0);
    }
    return bytes;
}

// The id of a GPT partition's volume: "DMIO:ID:" and the partition's unique GUID.
inline std::vector<UCHAR> gpt_volume_id(const UCHAR* guid)
{
    std::vector<UCHAR> id = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
    id.insert(id.end(), guid, guid + 16);
    return id;
}

// The LUN drive map of the reader whose PCI device is `reader_pdo`, asked through its one
// device interface: 32 bytes, the LUN or 0xFF per letter.
inline std::vector<UCHAR> lun_drive_map(PDEVICE_OBJECT reader_pdo)
{
    ntsim_test::UserCaller tool;
    const std::vector<std::u16string> links = ntsim::io::device_interfaces(reader_pdo, true);
    EXPECT_EQ(links.size(), 1u);
    if (links.empty())
        return std::vector<UCHAR>(32, 0); // the expectation above has failed already
    EXPECT_EQ(tool.open(links.front()), STATUS_SUCCESS);
    ntsim_test::UserBuffer out(32, tool.process());
    ULONG_PTR information = 0;
    EXPECT_EQ(tool.ioctl(IOCTL_TAV_GET_LUN_DRIVE, nullptr, 0, out.data(), 32, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 32u);
    tool.close();
    return out.bytes(32);
}

} // namespace drive_letter_test
