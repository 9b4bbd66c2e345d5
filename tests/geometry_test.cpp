/*
 * Checks four built-in microphone coordinates with exact float equality, so even a last-bit
 * difference fails.
 */
#include <gtest/gtest.h>

#include "geometry.h"

TEST(BuiltInGeometry, MicrophonesAreTheNearestFloatsToTheirDecimalPositions)
{
    mic_array mics;
    EXPECT_EQ(mics.mics[0].x, 30.4f);
    EXPECT_EQ(mics.mics[15].x, -26.6f);
    EXPECT_EQ(mics.mics[16].z, -26.6f);
    EXPECT_EQ(mics.mics[31].z, 30.4f);
}
