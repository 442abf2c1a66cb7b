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

// Disk devices: the interface class a child disk registers.
// {53f56307-b6bf-11d0-94f2-00a0c91efb8b}
inline constexpr GUID GUID_ORLUNE_DISK_INTERFACE = {
    0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// The bus type a child disk reports in its bus information.
// {9d1e6c52-4b7a-4f0e-a3c8-5e2f71b0d6a4}
inline constexpr GUID GUID_ORLUNE_BUS_TYPE = {
    0x9d1e6c52, 0x4b7a, 0x4f0e, {0xa3, 0xc8, 0x5e, 0x2f, 0x71, 0xb0, 0xd6, 0xa4}};

// The console display state power setting (screen on 1, off 0).
// {6fe69556-704a-47a0-8f24-c28d936fda47}
inline constexpr GUID ORLUNE_GUID_CONSOLE_DISPLAY_STATE = {
    0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}};
