// turnbull_samples.h -- the samples of the Turnbull tests and benchmarks.
//
//   random_sample      small awkward samples: ties, nesting, unbounded ends
//                      in every encoding, observations that cover nothing
//   inspection_sample  the mixed case of the benchmarks: exponential event
//                      times seen between random inspections, about a
//                      fifth right-censored
//   exact_sample       n exact values with 3 decimals, made distinct the way
//                      tie-breaking leaves them (every value its own
//                      candidate: a diagonal Hessian)
#ifndef QORLAB_TURNBULL_SAMPLES_H
#define QORLAB_TURNBULL_SAMPLES_H

#include "test_util.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace qt {

// Random interval-censored sample.  Most samples lie on a coarse grid, so
// that ends tie: exact values, bounded intervals (some nested in others),
// unbounded ones (+Inf, and now and then qt::kNaN or -Inf as the right end), and
// optionally observations whose left end is above the right end.  Others
// come from inspections: exponential event times seen only between
// consecutive random inspection times, right-censored after the last one.
inline void random_sample(std::mt19937& gen, int n, bool allow_empty, std::vector<double>& left,
                   std::vector<double>& right)
{
    left.assign(n, 0.0);
    right.assign(n, 0.0);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    if (gen() % 4 == 0) {
        for (int i = 0; i < n; i++) {
            const double t = -std::log1p(-U(gen)), end = 5.0 * U(gen);
            double prev = 0.0;
            for (;;) {
                const double cur = prev + 0.5 * U(gen);
                if (cur > end) { left[i] = prev; right[i] = qt::kInf; break; }
                if (cur >= t) { left[i] = prev; right[i] = cur; break; }
                prev = cur;
            }
        }
        return;
    }
    const int grid = (gen() % 3 == 0) ? 200 : 20;
    std::uniform_int_distribution<int> pos(0, grid), len(0, grid / 2 - 2), kind(0, 99);
    const double shift = (gen() % 4 == 0) ? -12.0 : 0.0;
    const double scale = (gen() % 3 == 0) ? 0.1 : 1.0;
    for (int i = 0; i < n; i++) {
        const double a = pos(gen) * scale + shift;
        const int c = kind(gen);
        left[i] = a;
        if (c < 20) {
            right[i] = a;                          // exact
        } else if (c < 80) {
            right[i] = a + len(gen) * scale;       // bounded, ties and nesting
        } else if (c < 94) {
            right[i] = qt::kInf;                        // unbounded
        } else if (c < 96) {
            right[i] = (c == 94) ? qt::kNaN : -qt::kInf;     // unbounded, other encodings
        } else if (allow_empty) {
            right[i] = a - (1 + len(gen)) * scale; // left end above right end
        } else {
            right[i] = a + 0.5 * scale;
        }
    }
}

// Each subject has an exponential event time (rate 1) and is inspected at
// random times (gaps uniform on (0, 0.5)) until a uniform end of follow-up
// on (0, 5); the event is known to lie between the last inspection before
// it and the first one after it, or beyond the last inspection.
inline void inspection_sample(int n, unsigned seed, std::vector<double>& left,
                              std::vector<double>& right)
{
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    left.resize(n);
    right.resize(n);
    for (int i = 0; i < n; i++) {
        const double t = -std::log1p(-U(gen)), end = 5.0 * U(gen);
        double prev = 0.0;
        for (;;) {
            const double cur = prev + 0.5 * U(gen);
            if (cur > end) {
                left[i] = prev;
                right[i] = std::numeric_limits<double>::infinity();
                break;
            }
            if (cur >= t) {
                left[i] = prev;
                right[i] = cur;
                break;
            }
            prev = cur;
        }
    }
}

// The benchmark's seed for a mixed sample of size n.
inline unsigned inspection_seed(int n) { return 12345u + static_cast<unsigned>(n); }

// Exponential values rounded to 3 decimals, ties then separated by a small
// step in input order, as tie-breaking does: n distinct exact observations.
inline void exact_sample(int n, unsigned seed, std::vector<double>& left, std::vector<double>& right)
{
    std::mt19937 gen(seed);
    std::exponential_distribution<double> E(1.0);
    left.resize(n);
    for (int i = 0; i < n; i++)
        left[i] = std::round(E(gen) * 1000.0) / 1000.0 + 1e-9 * i;
    right = left;
}

} // namespace qt

#endif
