// A started kc41-family reader with a UHS-II card and a small read/write cache: buffers of
// 64 KiB (S = 128 sectors), two buffers per set (L = 256 sectors), so that a run of
// full-size requests is cached from its third request on.
#pragma once

#include "e2e_sd_fixture.h"

#include "ntsim/io_host.h"
#include "ntsim/pnp_manager.h"
#include "ntsim/power_host.h"

#include "tavrel/core/cards/sd_modes.h"
#include "tavrel/io/cache.h"

namespace rw_cache_test {

using hwsim::kc::ChipId;

constexpr USHORT S = 128;
constexpr ULONG L = 256;
constexpr ULONG BLK = reader_test::BLOCK;
const char* const kCacheParameters = "\"TDMASize\"=dword:00000002\n\"MaxTransferLength\"=dword:00010000\n";

class E2eRwCache : public e2e_sd::SdReaderTest {
protected:
    void run_cache(ChipId chip, const std::function<void()>& body, const std::string& extra = "",
                   const std::function<void(cr*)>& configure = {})
    {
        reader_test::ReaderSetup setup;
        setup.chip = chip;
        setup.card = "uhs2-b";
        setup.parameters = kCacheParameters + extra; // a later line wins
        run_sd(setup, [&] {
            ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
            body();
        }, configure);
    }
    tav_cache_fields& cache() { return ext()->Cache; }
    // Waits until a set read ahead from `lba` is in (FALSE when none came).
    bool wait_read_ahead_in(ULONGLONG lba)
    {
        return wait_for([&] {
            for (ULONG i = 0; i < TAV_CACHE_SETS; i++)
                if (cache().cacheLba[i] == lba && (cache().cacheFinishFlag & (1 << i)))
                    return true;
            return false;
        });
    }
    // `count` full-size WRITEs from `lba` with the data of `data` (count x S blocks).
    void write_run(ULONG lba, const std::vector<UCHAR>& data, ULONG count)
    {
        for (ULONG i = 0; i < count; i++) {
            const std::vector<UCHAR> piece(data.begin() + i * S * BLK, data.begin() + (i + 1) * S * BLK);
            ASSERT_EQ(write(lba + i * S, piece).srb_status, SRB_STATUS_SUCCESS) << i;
        }
    }
    // The last full-size request of a run of `count` from `lba` is only in the cache.
    bool held_in_cache(ULONG lba, const std::vector<UCHAR>& data, ULONG count)
    {
        const ULONG last = count - 1;
        const std::vector<UCHAR> piece(data.begin() + last * S * BLK, data.begin() + count * S * BLK);
        return tav_cache_holds_writes(ext()) && card_bytes(lba + last * S, S * BLK) != piece;
    }
    ntsim_test::SrbResult synchronize_cache()
    {
        return disk()->execute({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
    }
    size_t data_commands_since(size_t from) { return commands_since(from, {17, 18, 24, 25}).size(); }
};

} // namespace rw_cache_test
