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
//   stable_sort_pieces   stable_sort_by in pieces, asking between them
//                        whether to stop (long sorts of a call that polls)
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
#include <type_traits>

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

// Elements sorted or merged between two calls of a sort's stop function
// (a few milliseconds of work at most).
constexpr std::ptrdiff_t kSortPiece = std::ptrdiff_t{1} << 15;

// The order of stable_sort_by, computed in pieces of at most kSortPiece
// elements of work, with stop() called after each piece: a stop request is
// seen within milliseconds whatever the size.  Blocks of kSortPiece
// elements are sorted with std::stable_sort, then merged pairwise, pass
// after pass, between [first, first + count) and a buffer of count
// elements; a merge takes the left run's element unless the right one goes
// strictly before it, so equal values keep their input order.  A stable
// sort under a strict weak order has exactly one result, so the order is
// the one stable_sort_by gives, element for element.
//
// Returns true when the range is sorted, false as soon as stop() returned
// true (the range then holds its elements in an unspecified order, or some
// of them twice: the caller abandons it).  Without the memory for the
// buffer the range is sorted by stable_sort_by in one piece, with stop()
// asked after it.  For trivially copyable T (indices, doubles).
template <class T, class Cmp, class Stop>
bool stable_sort_pieces(T* first, std::ptrdiff_t count, Cmp cmp, Stop stop)
{
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved as bytes");
    if (count <= kSortPiece) {
        stable_sort_by(first, count, cmp);
        return !stop();
    }
    scratch<T> buffer(static_cast<std::size_t>(count));
    if (!buffer.ok()) {
        stable_sort_by(first, count, cmp);
        return !stop();
    }
    auto before = [&cmp](const T& a, const T& b) { return cmp(a, b) < 0; };
    for (std::ptrdiff_t b = 0; b < count; b += kSortPiece) {
        const std::ptrdiff_t e = count - b < kSortPiece ? count : b + kSortPiece;
        std::stable_sort(first + b, first + e, before);
        if (stop())
            return false;
    }
    T* src = first;
    T* dst = buffer.get();
    for (std::ptrdiff_t w = kSortPiece; w < count; w *= 2) {
        for (std::ptrdiff_t lo = 0; lo < count; lo += 2 * w) {
            const std::ptrdiff_t mid = count - lo < w ? count : lo + w;
            const std::ptrdiff_t hi = count - mid < w ? count : mid + w;
            std::ptrdiff_t i = lo, j = mid, k = lo;
            // Runs already in order (the last of the left one not after the
            // first of the right one) are copied as they stand.
            if (mid < hi && before(src[mid], src[mid - 1])) {
                while (i < mid && j < hi) {
                    const std::ptrdiff_t piece_end = k + kSortPiece;
                    while (i < mid && j < hi && k < piece_end)
                        dst[k++] = before(src[j], src[i]) ? src[j++] : src[i++];
                    if (stop())
                        return false;
                }
            }
            std::memcpy(dst + k, src + i, static_cast<std::size_t>(mid - i) * sizeof(T));
            k += mid - i;
            std::memcpy(dst + k, src + j, static_cast<std::size_t>(hi - j) * sizeof(T));
        }
        if (stop())
            return false;
        T* t = src;
        src = dst;
        dst = t;
    }
    if (src != first)
        std::memcpy(first, src, static_cast<std::size_t>(count) * sizeof(T));
    return !stop();
}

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
