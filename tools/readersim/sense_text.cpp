/*
 * Turns SCSI status and sense bytes into words for messages. sense_of extracts the key and the two
 * additional codes, and both sense_text and failure_text start from it. failure_text puts a few
 * common card conditions in plain words, falls back to sense_text for other sense, and uses the
 * SRB status only when no sense can be decoded.
 */
#include "sense_text.h"

#include <cstdio>

namespace readersim {

namespace {

struct sense_bytes {
    UCHAR key, asc, ascq;
};

bool sense_of(const std::vector<UCHAR>& sense, sense_bytes* out)
{
    // Byte 13 is the last one read, hence the 14. The mask ignores bits 7 and 0, so 0x70, 0x71 and
    // 0xF0 pass, while the descriptor format's 0x72, laid out differently, is refused.
    if (sense.size() < 14 || (sense[0] & 0x7E) != 0x70)
        return false;
    *out = {UCHAR(sense[2] & 0x0F), sense[12], sense[13]};
    // The upper four bits of byte 2 are flags, not part of the key.
    return true;
}

const char* key_name(UCHAR key)
{
    static const char* const names[16] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
        "key 0xC",        "VOLUME OVERFLOW", "MISCOMPARE",      "key 0xF",
    };
    return names[key & 0x0F];
}

// The additional sense codes this reader answers with. 11/13 under DATA PROTECT is the
// reader's mark of a locked card.
const struct {
    // 0xFF cannot clash with a real key, since sense_of yields at most 0x0F.
    UCHAR key; // 0xFF: any key
    UCHAR asc, ascq;
    const char* text;
} codes[] = {
    {0xFF, 0x00, 0x00, "no additional sense"},
    {0xFF, 0x04, 0x04, "not ready, format in progress"},
    {0xFF, 0x0C, 0x00, "write error"},
    {0xFF, 0x0C, 0x02, "write error, auto reallocation failed"},
    {0x07, 0x11, 0x13, "the card is locked"},
    {0xFF, 0x11, 0x00, "unrecovered read error"},
    {0xFF, 0x20, 0x00, "invalid command operation code"},
    {0xFF, 0x21, 0x00, "logical block address out of range"},
    {0xFF, 0x24, 0x00, "invalid field in CDB"},
    {0xFF, 0x25, 0x00, "logical unit not supported"},
    {0xFF, 0x27, 0x00, "write protected"},
    {0xFF, 0x28, 0x00, "not ready to ready change, medium may have changed"},
    {0xFF, 0x29, 0x00, "power on, reset or bus device reset occurred"},
    {0xFF, 0x30, 0x00, "incompatible medium installed"},
    {0xFF, 0x31, 0x01, "format command failed"},
    {0xFF, 0x3A, 0x00, "medium not present"},
    {0xFF, 0x4E, 0x00, "overlapped commands attempted"},
    {0xFF, 0x6F, 0x00, "copy protection key exchange failure, authentication failure"},
    {0xFF, 0x6F, 0x02, "copy protection key exchange failure, key not established"},
};

std::string code_text(const sense_bytes& s)
{
    // All three values must fit: 11/13 under any key but 0x07 ends as unknown.
    for (const auto& c : codes)
        if ((c.key == 0xFF || c.key == s.key) && c.asc == s.asc && c.ascq == s.ascq)
            return c.text;
    return "additional sense unknown to readersim";
}

std::string hex2(UCHAR v)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02x", v);
    return text;
}

} // namespace

std::string scsi_status_text(UCHAR status)
{
    switch (status) {
    case 0x00:
        return "GOOD";
    case 0x02:
        return "CHECK CONDITION";
    case 0x08:
        return "BUSY";
    case 0x18:
        return "RESERVATION CONFLICT";
    case 0x28:
        return "TASK SET FULL";
    default:
        return "status 0x" + hex2(status);
    }
}

std::string sense_text(const std::vector<UCHAR>& sense)
{
    sense_bytes s;
    // Undecodable sense gives an empty string, which a caller has to expect.
    if (!sense_of(sense, &s))
        return {};
    // Key 5 with 24/00 reads "ILLEGAL REQUEST: invalid field in CDB (05/24/00)".
    return std::string(key_name(s.key)) + ": " + code_text(s) + " (" + hex2(s.key) + "/" + hex2(s.asc) + "/" +
           hex2(s.ascq) + ")";
}

std::string failure_text(UCHAR srb_status, const std::vector<UCHAR>& sense)
{
    sense_bytes s;
    if (sense_of(sense, &s)) {
        // These tests come before the general text, which would otherwise answer for them too.
        if (s.key == 0x07 && s.asc == 0x27)
            return "the card is write-protected";
        if (s.key == 0x07 && s.asc == 0x11 && s.ascq == 0x13)
            return "the card is locked (it holds a password)";
        // The key and ascq are left out of this test, so every variant of code 0x3A counts as an
        // empty slot.
        if (s.asc == 0x3A)
            return "no card in the slot";
        return sense_text(sense);
    }
    // SRB_STATUS strips the flag bits for valid sense and a frozen queue, so 0x84 is shown as
    // 0x04.
    return "SRB status 0x" + hex2(UCHAR(SRB_STATUS(srb_status)));
}

} // namespace readersim
