#pragma once
// Moving sum over the newest samples of an integer quantity. One owner thread, no lock.

#include <cstdint>

struct BwMeter {
    int32_t* samples;
    int32_t filled;
    int32_t N;
    int32_t position;
    int32_t sum;
};

BwMeter* bwmeter_new(int32_t N);
void bwmeter_push(BwMeter* meter, int32_t value);
int32_t bwmeter_average(const BwMeter* meter);
void bwmeter_reset(BwMeter* meter);
void bwmeter_free(BwMeter* meter);
