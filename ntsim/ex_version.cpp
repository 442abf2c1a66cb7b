// Version queries and UUIDs.
#include <cstring>

#include "core.h"

using namespace ntsim;

extern "C" {

// Answers version questions from the version record of the simulated kernel, so the three queries
// agree with one another, and makes UUIDs from that kernel's random generator under its lock.
// RtlGetVersion relies on the caller having set the structure's size field, which selects the
// short or the extended layout; another size is refused before anything is written.
NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    const Call c = enter("RtlGetVersion");
    const ULONG size = VersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;
    const Version& v = c.k.version;
    VersionInformation->dwMajorVersion = v.major;
    VersionInformation->dwMinorVersion = v.minor;
    VersionInformation->dwBuildNumber = v.build;
    VersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    memset(VersionInformation->szCSDVersion, 0, sizeof VersionInformation->szCSDVersion);
    // The extended structure begins with the same fields as the short one, so only its additional
    // members remain to be filled.
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(VersionInformation);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion)
{
    const Version& v = enter("PsGetVersion").k.version;
    if (MajorVersion)
        *MajorVersion = v.major;
    if (MinorVersion)
        *MinorVersion = v.minor;
    if (BuildNumber)
        *BuildNumber = v.build;
    // Only the length is set to make the string empty; its buffer is left untouched.
    if (CSDVersion)
        CSDVersion->Length = 0;
    return FALSE;  // a free (not checked) build
}

BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version)
{
    return Version <= enter("RtlIsNtDdiVersionAvailable").k.version.ntddi();
}

NTSTATUS NTAPI ExUuidCreate(UUID* Uuid)
{
    // Version 4 UUIDs from the kernel's seeded generator, so runs repeat.
    Core& k = enter("ExUuidCreate").k;
    Core::Lock lk(k.lock);
    uint8_t bytes[16];
    for (auto& b : bytes)
        b = static_cast<uint8_t>(k.random());
    // The UUID's third field is a little-endian 16-bit value in bytes 6 and 7, so the version
    // nibble sits in byte 7: 0xAB becomes 0x4B. Byte 8 gets the variant bits 10 on top: 0xFF
    // becomes 0xBF.
    bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    memcpy(Uuid, bytes, sizeof bytes);
    return STATUS_SUCCESS;
}

} // extern "C"
