// The SD speed and current priority words and the MMC DDR transmit phase from the options,
// checked at initialisation and set back to their defaults when out of range; shared by
// the kc31 and kc41 chip modules.
#pragma once

struct option;

void chip_check_card_priorities(option& o);
