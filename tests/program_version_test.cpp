// --version of the three programs: one line with the project version and the
// commit the build was configured at.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using test_support::run_command;

namespace {

// One program under test: the name it must print and the built binary to run, filled from path
// macros set by the build.
struct program_case {
    const char* name;
    const char* path;
};

class ProgramVersion : public testing::TestWithParam<program_case> {};

TEST_P(ProgramVersion, PrintsOneLineAndEndsNormally)
{
    const program_case& c = GetParam();
    const std::string commit = PROJECT_GIT_COMMIT;
    // An empty commit drops the bracketed part together with its leading space, so the line is
    // either "name version" or "name version (commit)".
    const std::string expected =
        std::string(c.name) + " " + PROJECT_VERSION + (commit.empty() ? "" : " (" + commit + ")") + "\n";
    auto r = run_command(std::string(c.path) + " --version");
    EXPECT_EQ(r.status, 0);
    // Comparing the whole output also catches an extra line or a missing final newline.
    EXPECT_EQ(r.output, expected);
}

// The lambda names each case after its program; gtest accepts only unique names of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramVersion,
    testing::Values(program_case{"echo_imager", ECHO_IMAGER_PATH}, program_case{"tandem_recorder", TANDEM_RECORDER_PATH},
                    program_case{"array_simulator", ARRAY_SIMULATOR_PATH}),
    [](const testing::TestParamInfo<program_case>& info) { return std::string(info.param.name); });

}  // namespace
