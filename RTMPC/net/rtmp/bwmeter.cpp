/*
 * Keeps a ring of N samples with a running sum of the newest N - 1, so bwmeter_average needs no
 * loop. Slots start at 0, so the sum is right before the ring fills.
 */
#include "RTMPC/net/rtmp/bwmeter.h"

#include <cstdlib>
#include <cstring>

BwMeter* bwmeter_new(int32_t N)
{
    if (N < 1)
        return nullptr;
    BwMeter* m = static_cast<BwMeter*>(calloc(1, sizeof(BwMeter)));
    if (!m)
        return nullptr;
    m->samples = static_cast<int32_t*>(calloc(size_t(N), sizeof(int32_t)));
    if (!m->samples) {
        free(m);
        return nullptr;
    }
    m->N = N;
    m->position = N - 1;
    return m;
}

void bwmeter_push(BwMeter* m, int32_t value)
{
    m->position = (m->position + 1) % m->N;
    m->samples[m->position] = value;
    m->sum += value;
    // The sum covers the newest N - 1 samples: the oldest slot of the ring leaves it.
    m->sum -= m->samples[(m->position + 1) % m->N];
    if (m->filled < m->N)
        m->filled++;
}

int32_t bwmeter_average(const BwMeter* m)
{
    // Divides by the number of samples the sum holds: with N = 4, two pushes give sum/2 and the
    // third push on gives sum/3. N = 1 always gives 0.
    int32_t divisor = m->filled < m->N - 1 ? m->filled : m->N - 1;
    return divisor < 1 ? 0 : m->sum / divisor;
}

void bwmeter_reset(BwMeter* m)
{
    memset(m->samples, 0, size_t(m->N) * sizeof(int32_t));
    m->sum = 0;
    m->filled = 0;
}

void bwmeter_free(BwMeter* m)
{
    if (!m)
        return;
    free(m->samples);
    free(m);
}
