/*
 * Encodes a picture whenever the credit carried between calls reaches one, and each call raises
 * that credit by output over input; output 12.5 against input 25 encodes every second picture.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCFramerateAdjuster.h"

#include <cmath>
#include <cstdio>

bool BCFramerateAdjuster::shouldEncodeFrame(double inputFramerate)
{
    remainder_ += outputFramerate_ / inputFramerate;
    const double credit = remainder_;
    remainder_ -= std::trunc(remainder_);
    return credit >= 1.0;
}

void BCFramerateAdjuster::test()
{
    BCFramerateAdjuster adjuster(50);
    for (int i = 0; i < 60; ++i) {
        if (adjuster.shouldEncodeFrame(30)) {
            std::printf("%d\n", i);
        }
    }
}
