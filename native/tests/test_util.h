// test_util.h -- small helpers shared by the native tests.
#ifndef QORLAB_TEST_UTIL_H
#define QORLAB_TEST_UTIL_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qt {

inline const double kInf = std::numeric_limits<double>::infinity();
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit pattern of a double: bit-for-bit comparisons distinguish -0.0 from
// +0.0 and treat every NaN payload as itself.
inline std::uint64_t bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline bool same_bits(double a, double b) { return bits(a) == bits(b); }

// A value that no routine writes: output arrays are pre-filled with it so
// that a test can tell which elements were written.
inline double sentinel() { return -12345.678; }

inline std::vector<double> filled(std::size_t n) { return std::vector<double>(n, sentinel()); }

// The first index at which two vectors differ in their bits or in length
// (the shorter one's size), -1 when they are the same.
inline long first_difference(const std::vector<double>& a, const std::vector<double>& b)
{
    const std::size_t len = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t k = 0; k < len; k++)
        if (!same_bits(a[k], b[k])) return static_cast<long>(k);
    return a.size() == b.size() ? -1 : static_cast<long>(len);
}

// Sets or clears an environment variable for the lifetime of the object.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~scoped_env() { if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
private:
    const char* name_;
    bool had_;
    std::string old_;
};

} // namespace qt

#endif
