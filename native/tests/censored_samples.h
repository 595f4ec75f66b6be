// censored_samples.h -- right- and left-censored samples for the Turnbull
// tests and benchmarks.
//
// Event times t are exponential (rate 1) and each observation has its own
// exponential inspection time c, so that about a third are censored:
// right-censored (c of rate 1/2, censored when c < t) [c, +Inf), or
// left-censored (c of rate 2, censored when t < c) [0, c]; an event is
// [t, t].  `grid` > 0 rounds every time
// up to a multiple of grid (ties at events and censorings, and between
// them), as times in whole days would.
#ifndef QORLAB_CENSORED_SAMPLES_H
#define QORLAB_CENSORED_SAMPLES_H

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace qt {

inline void censored_sample(int n, unsigned seed, bool left_censored, double grid,
                            std::vector<double>& left, std::vector<double>& right)
{
    std::mt19937 gen(seed);
    std::exponential_distribution<double> event(1.0), censor(left_censored ? 2.0 : 0.5);
    left.assign(n, 0.0);
    right.assign(n, 0.0);
    for (int i = 0; i < n; i++) {
        double t = event(gen), c = censor(gen);
        if (grid > 0.0) {
            t = std::ceil(t / grid) * grid;
            c = std::ceil(c / grid) * grid;
        }
        if (left_censored ? !(t < c) : !(c < t)) {
            left[i] = t;
            right[i] = t;
        } else if (left_censored) {
            left[i] = 0.0;
            right[i] = c;
        } else {
            left[i] = c;
            right[i] = std::numeric_limits<double>::infinity();
        }
    }
}

} // namespace qt

#endif
