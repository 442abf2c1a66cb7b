// Interface identifiers of the driver.
#pragma once

#include <nt/kernel.h>

// The private device interface of the function device, through which tools
// reach the vendor device-control codes.
// {3be583dd-6904-4634-84e1-bb95191da63d}
inline constexpr GUID GUID_ORLUNE_INTERFACE = {
    0x3be583dd, 0x6904, 0x4634, {0x84, 0xe1, 0xbb, 0x95, 0x19, 0x1d, 0xa6, 0x3d}};
// The same GUID in the lower-case braced form it takes in a symbolic link.
inline constexpr WCHAR ORLUNE_INTERFACE_GUID_TEXT[] = NT_TEXT("{3be583dd-6904-4634-84e1-bb95191da63d}");
