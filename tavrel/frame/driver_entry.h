// The driver's entry point and unload routine.
#pragma once

#include <nt/kernel.h>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

VOID NTAPI tav_unload(PDRIVER_OBJECT driver);
