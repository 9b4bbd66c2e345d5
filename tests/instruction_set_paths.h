// What the tests of the beamformer's instruction-set paths share: the paths,
// a fixture that skips a path this processor (or build) lacks, readable test
// names, and whether the build is sanitized (where the exhaustive checks over
// every float are too slow to run).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "address_sanitizer_build.h"
#include "beamform/beamform_kernels.h"

namespace path_test {

constexpr bool sanitized = address_sanitizer_build;

inline const beamform_path all_paths[] = {beamform_path::portable, beamform_path::avx2, beamform_path::avx512};

class path_fixture : public testing::TestWithParam<beamform_path> {
protected:
    void SetUp() override
    {
        if (!beamform_path_available(GetParam()))
            GTEST_SKIP() << "this processor (or build) has no " << beamform_path_name(GetParam())
                         << " path to test";
    }
};

inline std::string path_name(const testing::TestParamInfo<beamform_path>& info)
{
    switch (info.param) {
    case beamform_path::avx2: return "avx2";
    case beamform_path::avx512: return "avx512";
    default: return "portable";
    }
}

}  // namespace path_test
