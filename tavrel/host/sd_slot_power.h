// The last steps of an SD slot's power-up that the kc41 family and kc61b share: pulls on
// (production chips) or the FPGA board's pull bits off, the chip's card power-on, the
// card's settling time, the over-current check and the SD output on.
#pragma once

struct cr;

// 0, or 1 with a failure-ring entry (an over-current also marks the card).
int chip_sd_power_slot(cr* cr);
// The same without the pull step (kc51 sets its pulls itself): power-on, settling time,
// over-current check, SD output on.
int chip_sd_slot_on(cr* cr);
