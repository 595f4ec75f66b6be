// stage_util.h -- helpers for the tests of the interval pipeline stages:
// output arrays with guard cells on both sides, and one call per stage that
// returns its outputs as vectors.
#ifndef QORLAB_STAGE_UTIL_H
#define QORLAB_STAGE_UTIL_H

#include "qorlab.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace st {

// n cells preset to the sentinel, with kGuard sentinel cells before and
// after them; intact() tells whether the guards are still untouched.
template <class T>
class guarded {
public:
    // Cell i of the caller is v_[8 + i] in a vector of n + 16 cells, so a stray write up to 8
    // cells outside either end still lands in owned memory, where intact() can find it.
    static constexpr int kGuard = 8;
    explicit guarded(std::size_t n, T fill = static_cast<T>(qt::sentinel()))
        : v_(n + 2 * kGuard, fill), n_(n), fill_(fill)
    {
    }
    T* data() { return v_.data() + kGuard; }
    T& operator[](std::size_t i) { return v_[kGuard + i]; }
    std::vector<T> values() const
    {
        return std::vector<T>(v_.begin() + kGuard, v_.begin() + kGuard + n_);
    }
    // Compares with !=, so a stray write of the fill value itself goes unnoticed, and a NaN fill
    // would read as touched.
    bool intact() const
    {
        for (int g = 0; g < kGuard; g++)
            if (v_[g] != fill_ || v_[kGuard + n_ + g] != fill_) return false;
        return true;
    }

private:
    std::vector<T> v_;
    std::size_t n_;
    T fill_;
};

struct Sample {
    std::vector<double> left, right;
    std::vector<int> exact;
    int n() const { return static_cast<int>(left.size()); }
};

struct Untied { std::vector<double> left, right; };

// The sample comes by value: the stage gets pointers into this copy, and the caller's vectors stay
// as they were.
inline Untied untie(Sample s, double step, int close_right, double tol)
{
    int n = s.n();
    guarded<double> ul(s.left.size()), ur(s.left.size());
    C_qor_untie(&n, s.left.data(), s.right.data(), s.exact.data(), &step, &close_right, &tol,
                ul.data(), ur.data());
    EXPECT_TRUE(ul.intact() && ur.intact());
    return {ul.values(), ur.values()};
}

inline std::vector<double> share(Sample s)
{
    int n = s.n();
    // One cell more than there are observations; a cell the stage leaves alone comes back as the
    // sentinel.
    guarded<double> mass(s.left.size() + 1);
    C_qor_share(&n, s.left.data(), s.right.data(), s.exact.data(), mass.data());
    EXPECT_TRUE(mass.intact());
    return mass.values();
}

struct Rows { std::vector<double> left, right, mass; };

inline Rows place(Sample s, std::vector<double> mass)
{
    int n = s.n();
    // Room for 2n + 1 rows: 3 observations give 7, and an eighth row would hit the guards.
    const std::size_t cap = 2 * s.left.size() + 1;
    guarded<double> pl(cap), pr(cap), pm(cap);
    // Preset to a negative count, so a stage that never sets it fails the check against 0 below.
    int n_place = -7;
    C_qor_place(&n, s.left.data(), s.right.data(), s.exact.data(), mass.data(), &n_place,
                pl.data(), pr.data(), pm.data());
    EXPECT_TRUE(pl.intact() && pr.intact() && pm.intact());
    EXPECT_GE(n_place, 0);
    EXPECT_LE(n_place, static_cast<int>(cap));
    Rows r{pl.values(), pr.values(), pm.values()};
    // Rows from n_place on must still hold the sentinel; this has to run before the resizes cut
    // them off.
    for (int i = n_place; i < static_cast<int>(cap); i++)
        EXPECT_EQ(r.left[i], qt::sentinel()) << "row " << i << " beyond n_place";
    r.left.resize(n_place);
    r.right.resize(n_place);
    r.mass.resize(n_place);
    return r;
}

struct Masses { std::vector<double> lower, upper; };

inline Masses mbounds(Rows r, int strict, std::vector<double> query)
{
    // The row count is taken from mass; left and right must be at least as long, as in the Rows
    // that place() returns.
    int np = static_cast<int>(r.mass.size());
    int nq = static_cast<int>(query.size());
    guarded<double> lo(query.size()), up(query.size());
    C_qor_mbounds(&np, r.left.data(), r.right.data(), r.mass.data(), &strict, &nq,
                  query.data(), lo.data(), up.data());
    EXPECT_TRUE(lo.intact() && up.intact());
    return {lo.values(), up.values()};
}

} // namespace st

#endif
