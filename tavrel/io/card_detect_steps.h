// The card-detect thread's steps for one LUN that has a child, on the LUN's card status
// record as the device-information command answered it.
#pragma once

#include <nt/kernel.h>

struct fdx;

struct tav_detect_outcome {
    bool changed;   // the medium came, went, or its ejected or removed mark was reported
    bool exchanged; // a card of another type sits behind a child that showed a medium
    bool show;      // the child's icon, label (and, without `mac`, friendly name) are due
};

// Decides the LUN's change (recorded in fdx->Io.LunChanges[lun]) and brings the child's
// medium state in line with the record; an ejected or removed mark (1) turns into
// "reported" (2) once the change is seen. The caller holds the I/O token.
tav_detect_outcome tav_carddetect_lun(fdx* fdx, UCHAR lun, PUCHAR record);
// The child's shell state: the partition offset of its disk (read without the I/O token:
// the disk stack's request goes through the io thread), then icon and label under the
// token, then, without `mac`, the friendly name. The caller holds a reference on `child`
// and not the token.
void tav_carddetect_show(fdx* fdx, PDEVICE_OBJECT child);
