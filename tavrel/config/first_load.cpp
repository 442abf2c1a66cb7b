// The "FirstLoad" value of the reader's chip key.
#include "first_load.h"

#include "registry.h"

BOOLEAN tav_store_first_load_over(fdx* fdx)
{
    if (fdx->ParaRegPath == NULL) {
        return FALSE;
    }
    return tav_set_reg_dword(fdx->ParaRegPath, NT_TEXT("FirstLoad"), 0);
}
