// Card identification on the kc41 family (kc41, kc41a, kc42, kc42a) over the built-in SD
// card profiles. These chips carry a UHS-II host but no UHS-II card answers, so every card
// ends on the legacy bus: UHS-I cards in SDR104 or SDR50 (DDR50 cards take SDR50, first in
// the default speed priority; DDR200 and SD Express cards run as SDR104 cards), the
// others in high or default speed. SDUC cards are not in the table: like kc31, these chips
// do not offer more than 2 TB in ACMD41, so an SDUC card does not leave busy.
#include "e2e_identify_table.h"

namespace {

using e2e_identify::identify_case;
using hwsim::cards::Voltage;
using hwsim::kc::ChipId;

#define KC41_FAMILY_CASES(Name, chip)                                                                          \
    {#Name "SdscV1", chip, "sdsc-v1", 0, 23500000, 4, Voltage::V3_3},                                          \
        {#Name "SdscV2", chip, "sdsc-v2", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},                             \
        {#Name "Sdhc", chip, "sdhc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},                                  \
        {#Name "Sdxc", chip, "sdxc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3},                                  \
        {#Name "Sdr50", chip, "uhs-sdr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8},                         \
        {#Name "Sdr104", chip, "uhs-sdr104", SD_TYPE_SDR104, 203000000, 4, Voltage::V1_8},                     \
        {#Name "Ddr50", chip, "uhs-ddr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8},                         \
        {#Name "Ddr200", chip, "uhs-ddr200", SD_TYPE_SDR104, 203000000, 4, Voltage::V1_8},                     \
        {#Name "SdExpress", chip, "sd-express", SD_TYPE_SDR104, 203000000, 4, Voltage::V1_8}

const identify_case cases[] = {
    KC41_FAMILY_CASES(Kc41, ChipId::kc41),
    KC41_FAMILY_CASES(Kc41a, ChipId::kc41a),
    KC41_FAMILY_CASES(Kc42, ChipId::kc42),
    KC41_FAMILY_CASES(Kc42a, ChipId::kc42a),
};

class E2eKc41Identify : public e2e_identify::IdentifyTest {};

TEST_P(E2eKc41Identify, ModeBusCapacityAndData) { check_mode_bus_capacity_and_data(); }

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc41Identify, ::testing::ValuesIn(cases), e2e_identify::case_name);

} // namespace
