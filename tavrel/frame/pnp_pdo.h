// Plug and Play of the children, answered by the driver itself as their bus driver.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// Whether the child belongs in the bus-relations answer: always with mac 0, else while
// its LUN holds a card that was neither removed by the user nor ejected.
bool tav_pnp_pdo_should_be_reported_exist(pdx* pdx);

// Writes "Classpnp\UserRemovalPolicy" = policy into the child's device key unless the
// key already holds a value of that name.
NTSTATUS tav_modify_disk_policy(PDEVICE_OBJECT child, ULONG policy);

// The removal policy a child's start asks for (RemovalPolicyExpectSurpriseRemoval): the
// disk may go at any time, so the system keeps no write-back cache for it.
constexpr ULONG TAV_DISK_POLICY_EXPECT_SURPRISE_REMOVAL = 3;

// The bus type of the children: {2B2C4F3A-8D6E-4B1F-A7C9-5E0D3F6A1B84}.
inline constexpr GUID GUID_TAV_CHILD_BUS_TYPE = {
    0x2b2c4f3a, 0x8d6e, 0x4b1f, {0xa7, 0xc9, 0x5e, 0x0d, 0x3f, 0x6a, 0x1b, 0x84}};
