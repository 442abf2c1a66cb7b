// kc31a's polling hook: the thermal check for the ready SD card, then the over-current
// sampling every kc31 pass runs.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "kc31_chip.h"
#include "thermal_sdr50.h"

void kc31a_polling_func(cr* cr)
{
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (sd != nullptr && cr->option.thermal_sensor_en)
        thermal_sdr50_action(cr, sd, KC31_REG_GPIO, KC31_GPIO_THERMAL);
    cr_polling_ocp(cr);
}
