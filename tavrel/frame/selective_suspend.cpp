// Whether selective suspend may be used on this reader.
#include "selective_suspend.h"

namespace {

constexpr LONG OS_LEVEL_WIN8 = 2;

} // namespace

bool tav_ss_available(const fdx* fdx)
{
    const Device_Parameters* paras = fdx->CurrentPara;
    return fdx->OsLevel <= OS_LEVEL_WIN8 && paras->rtd3_en != 0 && fdx->D3ColdSupported != 0 &&
           paras->rtd3_mode != TAV_RTD3_MODE_OFF;
}
