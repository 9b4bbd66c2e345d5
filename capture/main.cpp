// tandem_recorder: captures the array's multicast frames, with hand-tracking
// records, into <prefix>_data.raw and <prefix>_leap.txt.
#include <cstdio>

#include "capture_driver.h"
#include "program_version.h"

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines appear as they happen
    if (asks_for_version(argc, argv)) {
        std::printf("%s\n", version_line("tandem_recorder").c_str());
        return 0;
    }
    return recorder::run(argc, argv);
}
