// Device capabilities adjusted by the settings' mask and value.
#pragma once

#include <nt/kernel.h>

// For every bit set in mask, the matching capability flag is cleared and then
// set again when the same bit of value is set; other flags stay as they are.
void ApplyCapabilityMask(PDEVICE_CAPABILITIES capabilities, ULONG mask, ULONG value);

// uExtCtrlFdoRemovableMedia and uExtCtrlPdoRemovableMedia: with bit 0 set the
// removable-media characteristic is cleared, then set again when bit 1 is set
// too; with bit 0 clear it stays as it is.
void apply_removable_media_control(PDEVICE_OBJECT device, ULONG control);
