// The reader's LED (ops slots with core defaults).
#pragma once

struct cr;

void cr_turn_on_led(cr* cr);
void cr_turn_off_led(cr* cr);
void cr_enable_auto_blink(cr* cr);
void cr_disable_auto_blink(cr* cr);
void cr_enable_sd_d3_cd(cr* cr);
