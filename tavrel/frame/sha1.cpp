// SHA-1 (FIPS 180-1) for the name-based container identifiers.
#include "container_id.h"

namespace {

// Hashes a name with SHA-1 and keeps the first 16 of the 20 digest bytes as a GUID, so equal names
// give equal GUIDs. tav_sha_create_guid sets the starting chaining values, feeds the name to
// update and lets final pad and emit the digest; update runs transform whenever the 64-byte block
// fills. final must come last and once, because its padding becomes part of the state. rotl needs
// n from 1 to 31, since a shift by 32 is undefined.
ULONG rotl(ULONG x, int n)
{
    return (x << n) | (x >> (32 - n));
}

struct sha1_state {
    ULONG h[5];
    ULONGLONG bits;
    UCHAR block[64];
    ULONG used;
};

void transform(sha1_state& s)
{
    ULONG w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = static_cast<ULONG>(s.block[4 * i]) << 24 | static_cast<ULONG>(s.block[4 * i + 1]) << 16 |
               static_cast<ULONG>(s.block[4 * i + 2]) << 8 | s.block[4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    ULONG a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3], e = s.h[4];
    for (int i = 0; i < 80; ++i) {
        ULONG f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const ULONG t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    s.h[0] += a;
    s.h[1] += b;
    s.h[2] += c;
    s.h[3] += d;
    s.h[4] += e;
    // The block is consumed, so update goes on at index 0.
    s.used = 0;
}

void update(sha1_state& s, const UCHAR* data, ULONG length)
{
    for (ULONG i = 0; i < length; ++i) {
        s.block[s.used++] = data[i];
        s.bits += 8;
        if (s.used == sizeof(s.block)) {
            transform(s);
        }
    }
}

void final(sha1_state& s, UCHAR digest[20])
{
    // Taken before the padding, because update counts padding bytes in s.bits too.
    const ULONGLONG bits = s.bits;
    const UCHAR pad = 0x80;
    update(s, &pad, 1);
    const UCHAR zero = 0;
    // A 3-byte name puts the marker at index 3 and 52 zeros after it. If the marker leaves used
    // above 56, the zeros first complete and hash this block, then fill the next up to 56.
    while (s.used != 56) {
        update(s, &zero, 1);
    }
    UCHAR length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<UCHAR>(bits >> (56 - 8 * i));
    }
    update(s, length, sizeof(length));
    for (int i = 0; i < 20; ++i) {
        digest[i] = static_cast<UCHAR>(s.h[i / 4] >> (24 - 8 * (i % 4)));
    }
}

} // namespace

// The state lives on the caller's stack, so calls never share it.
bool tav_sha_create_guid(const UCHAR* name, ULONG length, GUID* guid)
{
    if (name == NULL || guid == NULL || length == 0) {
        return false;
    }
    sha1_state s = {{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, 0, {}, 0};
    update(s, name, length);
    UCHAR digest[20];
    final(s, digest);
    static_assert(sizeof(GUID) == 16, "GUID layout");
    RtlCopyMemory(guid, digest, sizeof(GUID));
    return true;
}
