// Drive icons and labels that Explorer shows for a child's drive: the default values of
// "DefaultIcon" and "DefaultLabel" under the shell's per-letter DriveIcons keys. Written
// when a child's volume has a letter and the `icon` parameter is set, deleted when the
// disk goes, blanked for stale entries of the driver's icon library at the first start.
// Everything runs at PASSIVE_LEVEL.
#pragma once

#include <nt/kernel.h>

#include "../frame/device_ext.h"

// Writes the default value of the letter's DefaultIcon / DefaultLabel key (created as
// needed); TRUE when written.
BOOLEAN tav_set_drive_icon(WCHAR letter, PCWSTR text);
BOOLEAN tav_set_drive_lable(WCHAR letter, PCWSTR text);
// Reads the default value of the letter's DefaultIcon key into `text` (256 characters).
BOOLEAN tav_get_drive_icon(WCHAR letter, PWCHAR text);
// Deletes the letter's DefaultIcon / DefaultLabel key; the letter's own key stays.
BOOLEAN tav_delete_drive_icon_key(WCHAR letter);
BOOLEAN tav_delete_drive_label_key(WCHAR letter);

// Whether the Plug and Play paths write the child's icon: `icon` set, the function device
// Working, and a card in the LUN or `mac` 0.
BOOLEAN tav_can_show_icon_label(pdx* pdx);

// Finds the child's letter (once: DriveName keeps it) and writes the drive's icon and
// label for the card in the LUN; the label is written even when the icon is not. Stores
// in CardIconSettedSuccessfull and gives TRUE only when both were written. The caller
// holds the I/O token.
BOOLEAN tav_show_icon_label(pdx* pdx);

// Blanks DefaultIcon and DefaultLabel of every letter whose icon names the driver's icon
// library while its MountedDevices value is no reader's of the family (lacks "TV") or
// holds `text`. The keys stay.
void tav_remove_all_our_icon_info(PCWSTR text);

// The moments of the frame and the I/O engine.

// Removal, surprise removal and shutdown: with `icon` set and a letter known, deletes both
// keys of the letter and forgets it.
void tav_forget_drive_icon(pdx* pdx);
// Reads the child's partition offset, takes the I/O token, writes the icon and label and
// gives the token back (the child's relations queries and the link-created notice).
void tav_refresh_icon_label(PDEVICE_OBJECT child);
// A child's bus-relations or target-relation query: with tav_can_show_icon_label, the icon
// and label; for the target relation also the friendly name, marked for the next card-status
// pass as well when the core reset a card in its last check.
void tav_show_on_relations(pdx* pdx, bool target_relation);
// Shutdown of the function device: with `icon` set, every child's letter keys go.
void tav_forget_children_drive_icons(fdx* fdx);
// The mount manager made a new link for the child's volume: with `icon` set and a letter
// known, the old letter's keys go and the icon follows the volume to its new letter.
void tav_follow_new_link(PDEVICE_OBJECT child);
