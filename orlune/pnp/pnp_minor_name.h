// The name of a Plug and Play minor code, for the traces of the function
// device's and the children's PnP dispatch.
#pragma once

#include <nt/kernel.h>

PCSTR PnpMinorName(UCHAR minor);
