// Helpers of our own that both builds share, on top of the kernel interface.
#pragma once

// Pool tag from its four characters as they are stored in memory ("MK16" -> 'M' in the lowest byte).
constexpr ULONG NT_TAG(const char (&s)[5])
{
    return static_cast<ULONG>(static_cast<unsigned char>(s[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(s[3])) << 24;
}
