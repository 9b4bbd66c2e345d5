// tandem_recorder: captures the array's multicast frames, with hand-tracking
// records, into <prefix>_data.raw and <prefix>_leap.txt.
#include <cstdio>

#include "capture_driver.h"

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines appear as they happen
    return recorder::run(argc, argv);
}
