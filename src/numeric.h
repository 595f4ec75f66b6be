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
//   insertion_sort       stable sort of a short or nearly sorted range
//   scratch<T>           malloc-backed buffer released on every path, fixed
//                        or grown on demand (the library's one allocator)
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
// compare equal (the two zeros) in their input order, then moves the
// distinct values to the front and returns their number.  A value is
// dropped when it is == to the last value kept.  compare_doubles is no
// order on NaN, so the sort ranks NaN after every number instead (the
// callers leave NaN out; outside their domain every NaN is kept, last).
// Returns 0 for count <= 0 without touching x.
int sort_unique_doubles(double* x, int count);

// Stable sort of [first, first + count) by a three-way comparison cmp(a, b)
// (negative: a before b), which must be a strict weak order on the values
// sorted: std::stable_sort's behaviour under a comparison that is no order
// is left undefined by the language, whatever one standard library happens
// to do.  Every caller's order is total: NaN keys are ranked explicitly or
// left out before the sort, and ties fall back to the index where the
// order of equal keys matters.  std::stable_sort needs no buffer: without
// one it merges in place, more slowly.
template <class T, class Cmp>
inline void stable_sort_by(T* first, std::ptrdiff_t count, Cmp cmp)
{
    if (count > 1)
        std::stable_sort(first, first + count,
                         [&cmp](const T& a, const T& b) { return cmp(a, b) < 0; });
}

// Sorts [first, first + count) by before(a, b) (a strict weak order: a
// goes first), keeping equal values in their input order, by insertion:
// each value moves left past the values it goes before.  Near linear on a
// range that is nearly sorted; for short ranges.
template <class T, class Before>
inline void insertion_sort(T* first, std::ptrdiff_t count, Before before)
{
    for (std::ptrdiff_t x = 1; x < count; x++) {
        const T v = first[x];
        std::ptrdiff_t y = x;
        for (; y > 0 && before(v, first[y - 1]); y--)
            first[y] = first[y - 1];
        first[y] = v;
    }
}

// The library's one allocation facility: a malloc-backed buffer released
// when it goes out of scope, so that every path out of a routine (early
// returns included) gives its memory back.
//
//   scratch<T> s(n)          n elements (calloc'ed, all bits 0, when
//                            zeroed); a request for zero elements takes
//                            one, so that ok() only reports a failure
//   scratch<T> s;            empty, for a buffer sized later by reserve()
//   s.reserve(want, limit)   room for at least `want` elements, re-taken
//                            only when the buffer is smaller, then at
//                            least twice as large (at most `limit`, with
//                            want <= limit): a buffer that grows step by
//                            step is re-taken O(log limit) times.  The
//                            contents are not kept across a re-take.
//   s.swap(o)                exchanges the two buffers
//
// ok() is false when the memory could not be had (also after a failed
// reserve, which leaves the buffer empty); callers then leave their
// documented "no result" values.
template <class T>
class scratch {
public:
    scratch() = default;
    explicit scratch(std::size_t n, bool zeroed = false) { take(n == 0 ? 1 : n, zeroed); }
    ~scratch() { std::free(p_); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    bool ok() const { return p_ != nullptr; }
    T* get() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }
    std::size_t capacity() const { return cap_; }
    void swap(scratch& o)
    {
        T* p = p_;
        p_ = o.p_;
        o.p_ = p;
        const std::size_t c = cap_;
        cap_ = o.cap_;
        o.cap_ = c;
    }

    bool reserve(std::size_t want, std::size_t limit)
    {
        if (want <= cap_ && p_ != nullptr)
            return true;
        std::size_t c = cap_ > static_cast<std::size_t>(-1) / 2 ? cap_ : cap_ * 2;
        if (c < want) c = want;
        if (c > limit) c = limit;
        if (c == 0) c = 1;
        return take(c, false);
    }

private:
    bool take(std::size_t k, bool zeroed)
    {
        std::free(p_);
        p_ = nullptr;
        cap_ = 0;
        if (k > static_cast<std::size_t>(-1) / sizeof(T))
            return false;
        p_ = static_cast<T*>(zeroed ? std::calloc(k, sizeof(T)) : std::malloc(k * sizeof(T)));
        if (p_ != nullptr)
            cap_ = k;
        return p_ != nullptr;
    }

    T* p_ = nullptr;
    std::size_t cap_ = 0;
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

// Fills out[0 .. count-1] with a quiet NaN (nothing for count <= 0): the
// documented output of a routine that could not obtain its scratch memory.
// ptrdiff_t, not long: long has 32 bits on 64-bit Windows.
void fill_nan(double* out, std::ptrdiff_t count);

} // namespace qorlab

#endif
