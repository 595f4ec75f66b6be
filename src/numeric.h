// numeric.h -- numeric helpers shared by the routines of the library.
//
// Private to the library: nothing declared here is exported from the shared
// object (the linker version script keeps only the registered routines).
//
//   compare_doubles      ascending three-way comparison of two doubles
//   sort_unique_doubles  stable ascending sort, then drop repeated values
//   log_choose           log of the binomial coefficient choose(N, K)
//   is_finite            exponent field not all ones (rejects +-Inf, NaN)
//   is_infinite          +Inf or -Inf, never NaN
//   stable_sort_by       stable sort of a range under a three-way comparison
//   scratch<T>           malloc-backed buffer released on every path
#ifndef QORLAB_NUMERIC_H
#define QORLAB_NUMERIC_H

#include "fp_env.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qorlab {

// (p > q) - (q > p): 1, -1, or 0 when equal or when either value is NaN.
// -0.0 and +0.0 compare equal.
inline int compare_doubles(const double* a, const double* b)
{
    const double p = *a, q = *b;
    return (p > q) - (q > p);
}

// Exponent field all ones <=> +-Inf or NaN; R's NA is a NaN.
inline bool is_finite(double x) { return std::isfinite(x); }
inline bool is_infinite(double x) { return std::isinf(x); }

// log choose(N, K) = (lgamma(N + 1) - lgamma(K + 1)) - lgamma((N - K) + 1),
// every operation in double and in exactly this order.  choose(N, K) and
// choose(N, N - K) may differ in the last bits, so each caller fixes which
// K it passes.  At the poles (N + 1 or K + 1 a non-positive integer) lgamma
// is +Inf, which the tail sums detect with is_infinite.
double log_choose(int N, int K);

// Sorts x[0 .. count-1] ascending by compare_doubles, keeping values that
// compare equal (the two zeros, and NaN against anything) in their input
// order, then moves the distinct values to the front and returns their
// number.  A value is dropped when it is == to the last value kept, so NaNs
// are always kept.  Returns 0 for count <= 0 without touching x.
int sort_unique_doubles(double* x, int count);

// Stable sort of [first, first + count) by a three-way comparison cmp(a, b)
// (negative: a before b).  Memory-safe for any deterministic comparison,
// including one that is no order at all (NaN keys): the merge sort never
// relies on a sentinel, and when no buffer can be had it merges in place
// instead of failing.
template <class T, class Cmp>
inline void stable_sort_by(T* first, std::ptrdiff_t count, Cmp cmp)
{
    if (count > 1)
        std::stable_sort(first, first + count,
                         [&cmp](const T& a, const T& b) { return cmp(a, b) < 0; });
}

// Scratch buffer of n elements from malloc (or calloc when zeroed), released
// when it goes out of scope.  ok() is false when the memory could not be
// had; callers then leave their documented "no result" values.  A request
// for zero elements takes one element, so that ok() only reports a failure.
template <class T>
class scratch {
public:
    explicit scratch(std::size_t n, bool zeroed = false)
    {
        const std::size_t k = n == 0 ? 1 : n;
        if (k <= static_cast<std::size_t>(-1) / sizeof(T))
            p_ = static_cast<T*>(zeroed ? std::calloc(k, sizeof(T))
                                        : std::malloc(k * sizeof(T)));
    }
    ~scratch() { std::free(p_); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    bool ok() const { return p_ != nullptr; }
    T* get() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }

private:
    T* p_ = nullptr;
};

// 32-bit integer arithmetic as the routines define it: two's-complement
// wrap-around instead of undefined behaviour.  Within every routine's domain
// no sum overflows and these are ordinary + and -; outside it (counts near
// INT_MAX) the results stay defined and the routine's early returns and
// pole guards decide what comes out.
inline int i32_add(int a, int b)
{
    return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}
inline int i32_sub(int a, int b)
{
    return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b));
}

// Fills out[0 .. count-1] with a quiet NaN: the documented output of a
// routine that could not obtain its scratch memory.
void fill_nan(double* out, long count);

} // namespace qorlab

#endif
