// radix_pairs.h -- stable least-significant-digit radix sort of (key, tag)
// pairs by 64-bit keys that map doubles onto unsigned integers in their
// order: the sort of the right-censored masses and of the placements.
#ifndef QORLAB_RADIX_PAIRS_H
#define QORLAB_RADIX_PAIRS_H

#include "fp_env.h"
#include "parallel.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qorlab {

// Sort key of a double: for values that are not NaN, unsigned integers in
// the order of the values, -Inf lowest and +Inf highest, with -0.0 and +0.0
// one key (they are ties).  Flipping the sign bit of a positive value and
// every bit of a negative one maps the IEEE order onto the unsigned order.
// Apart from the zeros the map is one to one (NaN included), and
// value_of_key undoes it.
constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
constexpr std::uint64_t kZeroKey = kSign;

inline std::uint64_t key_of_value(double v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    if (v == 0.0)
        u = 0;
    return (u & kSign) != 0 ? ~u : u | kSign;
}

inline double value_of_key(std::uint64_t k)
{
    const std::uint64_t u = (k & kSign) != 0 ? k & ~kSign : ~k;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Digits of the radix sort: 11 bits, six passes for 64 bits.
constexpr int kBits = 11, kPasses = 6, kBuckets = 1 << kBits;
using histograms = std::uint32_t[kPasses][kBuckets];   // counts of fewer than 2^32 keys

// n pairs held as bytes: keys of 8 bytes at `key`, tags of 4 bytes at
// `tag`.  Loads and stores go through memcpy, so that the storage may be
// the bytes of other arrays (outputs of doubles not yet written, an array
// of ints).
struct pair_bytes {
    unsigned char* key;
    unsigned char* tag;

    std::uint64_t key_at(std::size_t i) const
    {
        std::uint64_t k;
        std::memcpy(&k, key + 8 * i, 8);
        return k;
    }
    std::uint32_t tag_at(std::size_t i) const
    {
        std::uint32_t t;
        std::memcpy(&t, tag + 4 * i, 4);
        return t;
    }
    void put(std::size_t i, std::uint64_t k, std::uint32_t t) const
    {
        std::memcpy(key + 8 * i, &k, 8);
        std::memcpy(tag + 4 * i, &t, 4);
    }
    pair_bytes from(std::size_t i) const { return {key + 8 * i, tag + 4 * i}; }
};

// Adds the digits of key k to the counts of every pass.
inline void count_digits(histograms& count, std::uint64_t k)
{
    for (int d = 0; d < kPasses; d++)
        count[d][(k >> (kBits * d)) & (kBuckets - 1)]++;
}

// Pairs moved by a pass between two polls of the stop check.
constexpr std::size_t kRadixPoll = std::size_t{1} << 16;

// Least-significant-digit radix sort of the n pairs in `pairs` by key,
// with the digit counts that count_digits() gathered.  Every pass is
// stable, so equal keys keep their order.  Each pass reads the pairs in sequence and
// scatters them into 2048 streams; a digit that is the same in every key
// skips its pass.  `spare` holds room for n pairs; the sorted pairs end in
// `pairs`.  The stop check of the call is polled before every pass and
// every kRadixPoll pairs of it; a stopped sort returns with the pairs of no
// use.
inline void radix_sort_pairs(std::size_t n, pair_bytes pairs, pair_bytes spare,
                             histograms& count, const run_control& ctl)
{
    pair_bytes src = pairs, dst = spare;
    for (int d = 0; d < kPasses; d++) {
        if (ctl.poll())
            return;   // stopped: the pairs are of no use
        const int shift = kBits * d;
        std::uint32_t* c = count[d];
        if (c[(src.key_at(0) >> shift) & (kBuckets - 1)] == n)
            continue;   // one digit for all: the pass would move nothing
        std::uint32_t sum = 0;
        for (int b = 0; b < kBuckets; b++) {
            const std::uint32_t t = c[b];
            c[b] = sum;
            sum += t;
        }
        const std::size_t piece = kRadixPoll;
        for (std::size_t i0 = 0; i0 < n; i0 += piece) {
            if (i0 != 0 && ctl.poll())
                return;
            const std::size_t i1 = n - i0 < piece ? n : i0 + piece;
            for (std::size_t i = i0; i < i1; i++) {
                const std::uint64_t k = src.key_at(i);
                dst.put(c[(k >> shift) & (kBuckets - 1)]++, k, src.tag_at(i));
            }
        }
        std::swap(src, dst);
    }
    if (src.key == pairs.key)
        return;
    for (std::size_t i0 = 0; i0 < n; i0 += kRadixPoll) {
        if (i0 != 0 && ctl.poll())
            return;
        const std::size_t len = n - i0 < kRadixPoll ? n - i0 : kRadixPoll;
        std::memcpy(pairs.key + 8 * i0, src.key + 8 * i0, 8 * len);
        std::memcpy(pairs.tag + 4 * i0, src.tag + 4 * i0, 4 * len);
    }
}

} // namespace qorlab

#endif
