// Drive letters of the children's volumes. The driver sits below the disk class driver and
// never sees the volume the mount manager makes on a child's disk, so it looks the letter
// up afterwards in the mount manager's table of persistent letters (MountedDevices), whose
// values hold each volume's unique id. Three ids are recognised, in this order: the
// removable-disk id (the disk's interface text, built from the child's parent-id prefix),
// the GPT volume id ("DMIO:ID:" and the unique GUID of the card's first partition entry,
// read from the card) and the partition manager's DiskId followed by "#" and the first
// partition's offset as 16 hexadecimal digits.
#pragma once

#include <nt/kernel.h>

// Length of a GPT volume id.
constexpr ULONG TAV_GPT_ID_LEN = 24;
// Characters of the parent-id prefix buffer and of the disk-id text, terminators included.
constexpr ULONG TAV_PREFIX_CHARS = 128;
constexpr ULONG TAV_DISK_ID_CHARS = 256;

// The child's parent-id prefix into `text` (TAV_PREFIX_CHARS): on Vista and later its
// device id, "\" and the reader's instance text with every "\" and "/" turned into "#";
// before Vista the REG_SZ "ParentIdPrefix" of its own instance key, refused when it does
// not fit. FALSE unless the child is Working.
BOOLEAN tav_get_pdo_parent_id_prefix_ex(PWCHAR text, PDEVICE_OBJECT child);

// The DiskId text of the child's "Device Parameters\Partmgr" key into `text` of
// `capacity` bytes; a text that does not fit with its terminator is refused. FALSE
// unless the child is Working.
BOOLEAN tav_get_pdo_disk_id_path(PWCHAR text, ULONG capacity, PDEVICE_OBJECT child);

// Reads LBA 1 and 2 of the child's card (PASSIVE_LEVEL, child Working, the caller holding
// the I/O token). A GPT card fills `gpt_id` and gives TRUE; a card read well without the
// GPT signature sets it to 0xFF bytes and gives FALSE; a failed read leaves it and gives FALSE.
BOOLEAN tav_get_pdo_parent_id_prefix_gpt(UCHAR (&gpt_id)[TAV_GPT_ID_LEN], PDEVICE_OBJECT child);

// The letter of the child's volume: TRUE, with `letter` written, when exactly one letter of
// MountedDevices holds one of the child's ids; otherwise `letter` is left as it was. A
// disk-id match ends the scan. The child's PartitionOffset is read beforehand by the
// caller. The caller holds the I/O token (the GPT id is read from the card).
BOOLEAN tav_get_pdo_drive_ex(PWCHAR letter, PDEVICE_OBJECT child);
