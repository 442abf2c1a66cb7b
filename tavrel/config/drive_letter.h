// Drive letters of the children's volumes. The driver sits below the disk class driver and
// never sees the volume the mount manager makes on a child's disk, so it looks the letter
// up afterwards in the mount manager's table of persistent letters (MountedDevices), whose
// values hold each volume's unique id. The id recognised here is that of a GPT volume:
// "DMIO:ID:" and the unique GUID of the card's first partition entry, read from the card.
#pragma once

#include <nt/kernel.h>

// Length of a GPT volume id.
constexpr ULONG TAV_GPT_ID_LEN = 24;

// Reads LBA 1 and 2 of the child's card (PASSIVE_LEVEL, child Working, the caller holding
// the I/O token). A GPT card fills `gpt_id` and gives TRUE; a card read well without the
// GPT signature sets it to 0xFF bytes and gives FALSE; a failed read leaves it and gives FALSE.
BOOLEAN tav_get_pdo_parent_id_prefix_gpt(UCHAR (&gpt_id)[TAV_GPT_ID_LEN], PDEVICE_OBJECT child);

// The letter of the child's volume: TRUE when exactly one letter of MountedDevices holds
// the child's id. `letter` receives every match, so after two matches it holds the later one.
// The caller holds the I/O token.
BOOLEAN tav_get_pdo_drive_ex(PWCHAR letter, PDEVICE_OBJECT child);
