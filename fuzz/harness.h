// harness.h -- what the fuzz targets of qorlab share.
//
// A target describes one call of one routine as a struct with four members:
//
//   template <class IO> void codec(IO& io)
//        the fields of the call, in a fixed order.  The same function decodes
//        the fuzzer's bytes into a call (Reader), encodes a hand-made call as
//        a seed file (Writer) and prints a call for a failure report
//        (Printer), so the three can never disagree.
//   void invoke(fz::Frame& f) const
//        copies the inputs into guarded arrays of f, allocates the outputs
//        with exactly the lengths the routine documents, and calls it.
//   void check(const fz::Frame& f) const
//        what the routine promises about the outputs of this input.
//   static std::vector<Call> seeds()
//        the checked-in corpus: small calls worth starting from;
//   and optionally void derive() and degraded(): see drive().
//
// fz::drive runs every decoded call twice, each time in a fresh frame, and
// fails (aborting, so that libFuzzer saves the input) when
//
//   * a guard value before or after any argument array was overwritten
//     (the guards are also poisoned, so AddressSanitizer stops a read or
//     write of them at the faulting instruction);
//   * an input array changed;
//   * the two calls differ in any output bit.  The calls differ in what they
//     start from: output arrays are pre-filled with a different sentinel in
//     each call, and every block the routine allocates is filled with a
//     different byte (malloc hook), so a result that depends on an output
//     read before it was written, or on uninitialised scratch memory, shows
//     up here;
//   * check() finds a broken promise (written(), within(), ...);
//   * in a third call, in which one of the routine's allocations fails
//     (chosen by a hash of the input), an output differs from the normal
//     call's other than by NaN (or -1 in a count), or is left unwritten
//     (unless the routine documents another valid result: degraded()).
//
// Counts are decoded into small ranges and arrays get exactly the length
// the routine's contract states, so every fault found is one that a caller
// keeping to that contract can provoke.
#ifndef QORLAB_FUZZ_HARNESS_H
#define QORLAB_FUZZ_HARNESS_H

#include "qorlab.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace fz {

inline std::uint64_t bits(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double from_bits(std::uint64_t u)
{
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

inline const double kInf = std::numeric_limits<double>::infinity();
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pre-fill of output elements (one per call of the pair) and guard values.
// Quiet NaNs with payloads that no arithmetic produces; the decoder never
// yields these bit patterns, so an input value copied to an output cannot
// be mistaken for one.
inline constexpr std::uint64_t kDoubleSentinel[2] = {0x7ff80deadbeef0a1ULL, 0x7ff80deadbeef0b2ULL};
inline constexpr std::uint64_t kDoubleGuard = 0x7ff80badbad0c3c3ULL;
inline constexpr int kIntSentinel[2] = {-0x3c3c3c3d, -0x5a5a5a5b};
inline constexpr int kIntGuard = 0x6b6b6b6b;
inline constexpr unsigned char kScratchFill[2] = {0xa5, 0x3c};

inline bool is_reserved(std::uint64_t u)
{
    return u == kDoubleSentinel[0] || u == kDoubleSentinel[1] || u == kDoubleGuard;
}

// ---------------------------------------------------------------------------
// Failure reports.

inline std::function<std::string()>& describe_call()
{
    static std::function<std::string()> f;
    return f;
}

[[noreturn]] inline void fail(const char* file, int line, const char* fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n%s:%d: FUZZ CHECK FAILED: %s\n", file, line, msg);
    if (describe_call())
        std::fprintf(stderr, "call: %s\n", describe_call()().c_str());
    std::fflush(stderr);
    std::abort();
}

#define FZ_CHECK(cond, ...)                                      \
    do {                                                         \
        if (!(cond)) ::fz::fail(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

// ---------------------------------------------------------------------------
// Decoding.  Every primitive consumes a few bytes; an exhausted input reads
// as zero bytes, so any byte string decodes to a valid call.

inline const std::vector<int>& flag_table()
{
    static const std::vector<int> t = {0, 1, 0, 1, 2, -1, INT_MIN, 7};
    return t;
}

inline const std::vector<double>& special_values()
{
    static const std::vector<double> t = {
        0.0, -0.0, kInf, -kInf, kNaN, -kNaN,
        from_bits(0x7ff00000000007a2ULL),                 // R's NA_real_
        DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MIN, DBL_MIN / 2, -DBL_MIN,
        DBL_MAX, -DBL_MAX, DBL_MAX / 3, 1e300, -1e300, 1e-300,
        9007199254740992.0, 1e16, 0.1, 0.3, 0.1 + 0.2,
        1.0 - DBL_EPSILON / 2, 1.0 + DBL_EPSILON, 1e-9, 1e-14, 1.5e-14,
        0.5, 1.0, 2.0, -1.0,
    };
    return t;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    std::uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }

    // A count in [lo, hi].
    void count(const char*, int& v, int lo, int hi)
    {
        v = lo + static_cast<int>(byte() % static_cast<unsigned>(hi - lo + 1));
    }

    // A count in [lo, hi] for most bytes and in [hi + 1, rare_hi] for the
    // top quarter: larger sizes that reach code paths for big problems.
    void count(const char*, int& v, int lo, int hi, int rare_hi)
    {
        const std::uint8_t s = byte();
        if (s < 192)
            v = lo + static_cast<int>(s % static_cast<unsigned>(hi - lo + 1));
        else
            v = hi + 1 + static_cast<int>((s - 192) % static_cast<unsigned>(rare_hi - hi));
    }

    // Any 32-bit value, mostly small, sometimes extreme (R's NA is INT_MIN).
    void integer(const char*, int& v)
    {
        const std::uint8_t s = byte();
        if (s < 200) {
            v = s % 25 - 5;
        } else if (s < 255) {
            static const int t[] = {INT_MIN, INT_MAX, INT_MIN + 1, INT_MAX - 1,
                                    -1000, 1000, 65536, -65536};
            v = t[(s - 200) % 8];
        } else {
            std::uint32_t u = 0;
            for (int k = 0; k < 4; k++) u |= static_cast<std::uint32_t>(byte()) << (8 * k);
            std::memcpy(&v, &u, sizeof v);
        }
    }

    // A flag: zero, or one of several non-zero values.
    void flag(const char*, int& v) { v = flag_table()[byte() % flag_table().size()]; }

    // One of the listed values, or (at the top of the byte range) any value.
    void pick(const char* name, double& v, std::initializer_list<double> list)
    {
        const std::uint8_t s = byte();
        if (s < 200) v = list.begin()[s % list.size()];
        else value(name, v);
    }
    void pick(const char* name, int& v, std::initializer_list<int> list, int lo, int hi)
    {
        const std::uint8_t s = byte();
        if (s < 200) v = list.begin()[s % list.size()];
        else count(name, v, lo, hi);
    }

    // A double: a small grid (ties), probabilities, repeats and near-repeats
    // of recent values (ties and near-ties, also around the relative merging
    // tolerance of tie-breaking), signed zeros, infinities, NaNs (R's NA
    // among them), subnormals, huge values and raw bit patterns.
    void value(const char*, double& v)
    {
        const std::uint8_t s = byte();
        if (s == 255) {
            std::uint64_t u = 0;
            for (int k = 0; k < 8; k++) u |= static_cast<std::uint64_t>(byte()) << (8 * k);
            v = from_bits(u);
        } else {
            const std::uint8_t b = byte();
            switch (s % 10) {
            case 0: v = (static_cast<int>(b % 33) - 16) * 0.25; break;
            case 1: v = (b % 17) / 16.0; break;
            case 2: v = static_cast<double>(b % 9); break;
            case 3: v = recent(b); break;
            case 4: {
                v = recent(b);
                const double to = (b & 0x80) ? kInf : -kInf;
                for (int k = 0; k <= (b >> 3) % 4; k++) v = std::nextafter(v, to);
                break;
            }
            case 5: v = recent(b) * (1.0 + (static_cast<int>(b % 17) - 8) * 2.5e-10); break;
            case 6: v = special_values()[b % special_values().size()]; break;
            case 7: v = static_cast<std::int16_t>(b | (byte() << 8)) / 64.0; break;
            case 8: {
                const std::uint8_t e = byte();
                v = std::ldexp(1.0 + (b & 0x7f) / 128.0, static_cast<int>(e) * 8 - 1060);
                if (b & 0x80) v = -v;
                break;
            }
            default: v = static_cast<double>(b % 16 + 1) / static_cast<double>(byte() % 16 + 1); break;
            }
        }
        if (is_reserved(bits(v)))
            v = kNaN;
        recent_[nrecent_++ % 8] = v;
    }

    void counts(const char* name, std::vector<int>& v, int len, int lo, int hi)
    {
        v.assign(static_cast<std::size_t>(std::max(len, 0)), 0);
        for (int& x : v) count(name, x, lo, hi);
    }
    void integers(const char* name, std::vector<int>& v, int len)
    {
        v.assign(static_cast<std::size_t>(std::max(len, 0)), 0);
        for (int& x : v) integer(name, x);
    }
    void flags(const char* name, std::vector<int>& v, int len)
    {
        v.assign(static_cast<std::size_t>(std::max(len, 0)), 0);
        for (int& x : v) flag(name, x);
    }
    void values(const char* name, std::vector<double>& v, int len)
    {
        v.assign(static_cast<std::size_t>(std::max(len, 0)), 0.0);
        for (double& x : v) value(name, x);
    }

private:
    double recent(std::uint8_t b) const
    {
        if (nrecent_ == 0) return 1.0;
        const unsigned have = nrecent_ < 8 ? nrecent_ : 8;
        return recent_[(nrecent_ - 1 - (b % have)) % 8];
    }

    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    double recent_[8] = {};
    unsigned nrecent_ = 0;
};

// Encodes a call so that Reader decodes exactly these values.
class Writer {
public:
    std::vector<std::uint8_t> bytes;

    void count(const char* name, int& v, int lo, int hi)
    {
        if (v < lo || v > hi || hi - lo > 255) bad(name);
        put(static_cast<std::uint8_t>(v - lo));
    }
    void count(const char* name, int& v, int lo, int hi, int rare_hi)
    {
        if (v < lo || v > rare_hi || hi - lo >= 192 || rare_hi - hi > 64) bad(name);
        put(static_cast<std::uint8_t>(v <= hi ? v - lo : 192 + (v - hi - 1)));
    }
    void integer(const char*, int& v)
    {
        if (v >= -5 && v <= 19) {
            put(static_cast<std::uint8_t>(v + 5));
        } else {
            put(255);
            std::uint32_t u;
            std::memcpy(&u, &v, sizeof u);
            for (int k = 0; k < 4; k++) put(static_cast<std::uint8_t>(u >> (8 * k)));
        }
    }
    void flag(const char* name, int& v)
    {
        const auto& t = flag_table();
        const auto it = std::find(t.begin(), t.end(), v);
        if (it == t.end()) bad(name);
        put(static_cast<std::uint8_t>(it - t.begin()));
    }
    void pick(const char* name, double& v, std::initializer_list<double> list)
    {
        for (std::size_t k = 0; k < list.size(); k++)
            if (bits(list.begin()[k]) == bits(v)) { put(static_cast<std::uint8_t>(k)); return; }
        put(200);
        value(name, v);
    }
    void pick(const char* name, int& v, std::initializer_list<int> list, int lo, int hi)
    {
        for (std::size_t k = 0; k < list.size(); k++)
            if (list.begin()[k] == v) { put(static_cast<std::uint8_t>(k)); return; }
        put(200);
        count(name, v, lo, hi);
    }
    void value(const char* name, double& v)
    {
        if (is_reserved(bits(v))) bad(name);
        put(255);
        const std::uint64_t u = bits(v);
        for (int k = 0; k < 8; k++) put(static_cast<std::uint8_t>(u >> (8 * k)));
    }
    void counts(const char* name, std::vector<int>& v, int len, int lo, int hi)
    {
        sized(name, v.size(), len);
        for (int& x : v) count(name, x, lo, hi);
    }
    void integers(const char* name, std::vector<int>& v, int len)
    {
        sized(name, v.size(), len);
        for (int& x : v) integer(name, x);
    }
    void flags(const char* name, std::vector<int>& v, int len)
    {
        sized(name, v.size(), len);
        for (int& x : v) flag(name, x);
    }
    void values(const char* name, std::vector<double>& v, int len)
    {
        sized(name, v.size(), len);
        for (double& x : v) value(name, x);
    }

private:
    void put(std::uint8_t b) { bytes.push_back(b); }
    void sized(const char* name, std::size_t have, int len)
    {
        if (have != static_cast<std::size_t>(std::max(len, 0))) bad(name);
    }
    [[noreturn]] static void bad(const char* name)
    {
        std::fprintf(stderr, "seed: field %s cannot be encoded\n", name);
        std::exit(2);
    }
};

// Prints a call, one field after another.
class Printer {
public:
    const std::string& str() const { return s_; }

    void count(const char* name, int& v, int, int) { field(name); num(v); }
    void count(const char* name, int& v, int, int, int) { field(name); num(v); }
    void integer(const char* name, int& v) { field(name); num(v); }
    void flag(const char* name, int& v) { field(name); num(v); }
    void pick(const char* name, double& v, std::initializer_list<double>) { value(name, v); }
    void pick(const char* name, int& v, std::initializer_list<int>, int, int) { field(name); num(v); }
    void value(const char* name, double& v) { field(name); num(v); }
    template <class T> void list(const char* name, std::vector<T>& v)
    {
        field(name);
        s_ += "[";
        for (std::size_t k = 0; k < v.size(); k++) {
            if (k) s_ += ", ";
            num(v[k]);
        }
        s_ += "]";
    }
    void counts(const char* name, std::vector<int>& v, int, int, int) { list(name, v); }
    void integers(const char* name, std::vector<int>& v, int) { list(name, v); }
    void flags(const char* name, std::vector<int>& v, int) { list(name, v); }
    void values(const char* name, std::vector<double>& v, int) { list(name, v); }

private:
    void field(const char* name)
    {
        if (!s_.empty()) s_ += " ";
        s_ += name;
        s_ += "=";
    }
    void num(int v) { s_ += std::to_string(v); }
    void num(double v)
    {
        char b[64];
        if (std::isnan(v)) std::snprintf(b, sizeof b, "NaN(0x%016llx)", static_cast<unsigned long long>(bits(v)));
        else if (v == 0 && std::signbit(v)) std::snprintf(b, sizeof b, "-0");
        else std::snprintf(b, sizeof b, "%.17g", v);
        s_ += b;
    }

    std::string s_;
};

// ---------------------------------------------------------------------------
// Scratch fill: while a routine runs, every block it allocates (below
// 64 KiB, all that the small calls here need) is filled with this byte.
// calloc zeroes its block after the hook, so zeroed scratch stays zero.

inline volatile unsigned char g_fill = 0;

inline void malloc_hook(const volatile void* p, std::size_t size)
{
    const unsigned char f = g_fill;
    if (f && p && size <= 65536)
        std::memset(const_cast<void*>(p), f, size);
}

inline void free_hook(const volatile void*) {}

// ---------------------------------------------------------------------------
// Allocation failure.  The library's malloc and calloc come here
// (alloc_fail.h).  While a routine runs, its allocations are counted, and
// the one with index g_fail_at (counted from 0) returns null.

inline long g_allocs = 0;
inline long g_fail_at = -1;

inline bool fail_this_allocation()
{
    return g_allocs++ == g_fail_at;
}

// ---------------------------------------------------------------------------
// Guarded arrays.

inline constexpr std::size_t kGuard = 4;   // elements on each side

template <class T> struct Guarded {
    std::string name;
    bool input = false;
    std::size_t len = 0;
    T* block = nullptr;          // kGuard + len + kGuard elements
    std::vector<T> original;     // inputs: the values passed in
    std::vector<T> result;       // outputs: the values after the call

    static T guard();
    T* data() const { return block + kGuard; }

    Guarded(std::string nm, std::size_t n) : name(std::move(nm)), len(n)
    {
        block = static_cast<T*>(std::malloc((2 * kGuard + len) * sizeof(T)));
        if (!block) std::abort();
        for (std::size_t k = 0; k < kGuard; k++) block[k] = block[kGuard + len + k] = guard();
    }
    ~Guarded()
    {
        unpoison();
        std::free(block);
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    void poison() const
    {
        ASAN_POISON_MEMORY_REGION(block, kGuard * sizeof(T));
        ASAN_POISON_MEMORY_REGION(block + kGuard + len, kGuard * sizeof(T));
    }
    void unpoison() const
    {
        ASAN_UNPOISON_MEMORY_REGION(block, kGuard * sizeof(T));
        ASAN_UNPOISON_MEMORY_REGION(block + kGuard + len, kGuard * sizeof(T));
    }
    bool guards_intact() const
    {
        const T g = guard();
        for (std::size_t k = 0; k < kGuard; k++)
            if (std::memcmp(&block[k], &g, sizeof g) || std::memcmp(&block[kGuard + len + k], &g, sizeof g))
                return false;
        return true;
    }
};

template <> inline double Guarded<double>::guard() { return from_bits(kDoubleGuard); }
template <> inline int Guarded<int>::guard() { return kIntGuard; }

// The arguments of one call and, after it, its outputs.  With fail_at >= 0
// the routine's allocation of that index fails.
class Frame {
public:
    explicit Frame(int pass, long fail_at = -1) : pass_(pass), fail_at_(fail_at) {}

    int* in(const char* name, int v) { return in(name, std::vector<int>{v}); }
    double* in(const char* name, double v) { return in(name, std::vector<double>{v}); }
    int* in(const char* name, const std::vector<int>& v) { return add_in(ints_, name, v); }
    double* in(const char* name, const std::vector<double>& v) { return add_in(dbls_, name, v); }

    int* out_int(const char* name, long len)
    {
        return add_out(ints_, name, len, kIntSentinel[pass_]);
    }
    double* out_dbl(const char* name, long len)
    {
        return add_out(dbls_, name, len, from_bits(kDoubleSentinel[pass_]));
    }

    // Calls the routine with scratch fill on, then checks guards and inputs
    // and keeps the outputs.
    template <class F> void call(F&& routine)
    {
        for (auto& a : ints_) a->poison();
        for (auto& a : dbls_) a->poison();
        g_fill = kScratchFill[pass_];
        g_allocs = 0;
        g_fail_at = fail_at_;
        routine();
        g_fail_at = -1;
        allocs_ = g_allocs;
        g_fill = 0;
        finish(ints_);
        finish(dbls_);
    }

    const std::vector<int>& i(const char* name) const { return find(ints_, name).result; }
    const std::vector<double>& d(const char* name) const { return find(dbls_, name).result; }

    bool unwritten(int v) const { return v == kIntSentinel[pass_]; }
    bool unwritten(double v) const { return bits(v) == kDoubleSentinel[pass_]; }

    int pass() const { return pass_; }
    long fail_at() const { return fail_at_; }
    // Allocations the library made during the call.
    long allocations() const { return allocs_; }
    const std::vector<std::unique_ptr<Guarded<int>>>& int_args() const { return ints_; }
    const std::vector<std::unique_ptr<Guarded<double>>>& dbl_args() const { return dbls_; }

private:
    template <class T>
    static T* add_in(std::vector<std::unique_ptr<Guarded<T>>>& list, const char* name,
                     const std::vector<T>& v)
    {
        list.push_back(std::make_unique<Guarded<T>>(name, v.size()));
        Guarded<T>& g = *list.back();
        g.input = true;
        g.original = v;
        if (!v.empty()) std::memcpy(g.data(), v.data(), v.size() * sizeof(T));
        return g.data();
    }
    template <class T>
    static T* add_out(std::vector<std::unique_ptr<Guarded<T>>>& list, const char* name, long len,
                      T fill)
    {
        list.push_back(std::make_unique<Guarded<T>>(name, static_cast<std::size_t>(std::max(len, 0L))));
        Guarded<T>& g = *list.back();
        for (std::size_t k = 0; k < g.len; k++) g.data()[k] = fill;
        return g.data();
    }
    template <class T> static void finish(std::vector<std::unique_ptr<Guarded<T>>>& list)
    {
        for (auto& p : list) {
            Guarded<T>& g = *p;
            g.unpoison();
            FZ_CHECK(g.guards_intact(), "%s: a guard element next to the array was overwritten",
                     g.name.c_str());
            if (g.input) {
                FZ_CHECK(g.len == 0 || !std::memcmp(g.data(), g.original.data(), g.len * sizeof(T)),
                         "%s: the routine changed an input", g.name.c_str());
            } else {
                g.result.assign(g.data(), g.data() + g.len);
            }
        }
    }
    template <class T>
    static const Guarded<T>& find(const std::vector<std::unique_ptr<Guarded<T>>>& list,
                                  const char* name)
    {
        for (const auto& p : list)
            if (p->name == name) return *p;
        std::fprintf(stderr, "harness: no argument named %s\n", name);
        std::abort();
    }

    int pass_;
    long fail_at_;
    long allocs_ = 0;
    std::vector<std::unique_ptr<Guarded<int>>> ints_;
    std::vector<std::unique_ptr<Guarded<double>>> dbls_;
};

// ---------------------------------------------------------------------------
// Checks used by the targets.

// Output `name` was written at exactly the indices [0, count).
inline void written(const Frame& f, const char* name, long count)
{
    const auto check = [&](const auto& v) {
        for (long k = 0; k < static_cast<long>(v.size()); k++) {
            const bool un = f.unwritten(v[static_cast<std::size_t>(k)]);
            FZ_CHECK(k < count ? !un : un, "%s[%ld] %s (written: indices 0 .. %ld)", name, k,
                     un ? "was not written" : "was written", count - 1);
        }
        FZ_CHECK(count <= static_cast<long>(v.size()), "%s: %ld elements expected, array has %zu",
                 name, count, v.size());
    };
    for (const auto& a : f.int_args())
        if (!a->input && a->name == name) return check(a->result);
    for (const auto& a : f.dbl_args())
        if (!a->input && a->name == name) return check(a->result);
    std::fprintf(stderr, "harness: no output named %s\n", name);
    std::abort();
}

// Both calls produced the same bits, an element left unwritten by one being
// left unwritten by the other.
inline void same_results(const Frame& a, const Frame& b)
{
    for (std::size_t k = 0; k < a.int_args().size(); k++) {
        const auto& x = *a.int_args()[k];
        const auto& y = *b.int_args()[k];
        for (std::size_t e = 0; e < x.result.size(); e++)
            FZ_CHECK(x.result[e] == y.result[e] || (a.unwritten(x.result[e]) && b.unwritten(y.result[e])),
                     "%s[%zu]: %d in one call, %d in the next with the same input", x.name.c_str(), e,
                     x.result[e], y.result[e]);
    }
    for (std::size_t k = 0; k < a.dbl_args().size(); k++) {
        const auto& x = *a.dbl_args()[k];
        const auto& y = *b.dbl_args()[k];
        for (std::size_t e = 0; e < x.result.size(); e++)
            FZ_CHECK(bits(x.result[e]) == bits(y.result[e]) ||
                         (a.unwritten(x.result[e]) && b.unwritten(y.result[e])),
                     "%s[%zu]: %a in one call, %a in the next with the same input", x.name.c_str(), e,
                     x.result[e], y.result[e]);
    }
}

// A call in which an allocation failed (b) against the same call without
// failure (a).  A routine without scratch memory either takes a fallback
// that gives the same result, or writes NaN to every double output element
// it would have written and -1 to its counts; either way each element is
// the same, or NaN, or -1, and nothing the normal call writes is left
// unwritten.  With must set a difference fails the run; otherwise the
// function only reports whether there is one.
inline bool failure_consistent(const Frame& a, const Frame& b, bool must = true)
{
    for (std::size_t k = 0; k < a.int_args().size(); k++) {
        const auto& x = *a.int_args()[k];
        const auto& y = *b.int_args()[k];
        for (std::size_t e = 0; e < x.result.size(); e++) {
            const int u = x.result[e], v = y.result[e];
            if (u == v || v == -1 || (a.unwritten(u) && b.unwritten(v)))
                continue;
            if (!must)
                return false;
            fail(__FILE__, __LINE__, "%s[%zu]: %d normally, %d when allocation %ld of %ld fails",
                 x.name.c_str(), e, u, v, b.fail_at(), a.allocations());
        }
    }
    for (std::size_t k = 0; k < a.dbl_args().size(); k++) {
        const auto& x = *a.dbl_args()[k];
        const auto& y = *b.dbl_args()[k];
        for (std::size_t e = 0; e < x.result.size(); e++) {
            const double u = x.result[e], v = y.result[e];
            if (bits(u) == bits(v) || (a.unwritten(u) && b.unwritten(v)) || (std::isnan(v) && !b.unwritten(v)))
                continue;
            if (!must)
                return false;
            char nv[64], fv[64];
            std::snprintf(nv, sizeof nv, a.unwritten(u) ? "unwritten" : "%a", u);
            std::snprintf(fv, sizeof fv, b.unwritten(v) ? "unwritten" : "%a", v);
            fail(__FILE__, __LINE__, "%s[%zu]: %s normally, %s when allocation %ld of %ld fails",
                 x.name.c_str(), e, nv, fv, b.fail_at(), a.allocations());
        }
    }
    return true;
}

inline bool all_finite(const std::vector<double>& v)
{
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

inline bool any_nan(const std::vector<double>& v)
{
    return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

// Right ends as the interval pipeline takes them: finite or +Inf.
inline bool finite_or_plus_inf(const std::vector<double>& v)
{
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x) || x == kInf; });
}

inline double max_abs(const std::vector<double>& v)
{
    double m = 0.0;
    for (double x : v)
        if (std::fabs(x) > m) m = std::fabs(x);
    return m;
}

// a and b hold the same bits (a reference transcription's result against
// the routine's).
inline void same_bits(const char* what, const std::vector<double>& got, const std::vector<double>& want)
{
    FZ_CHECK(got.size() >= want.size(), "%s: %zu elements, expected %zu", what, got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); k++)
        FZ_CHECK(bits(got[k]) == bits(want[k]), "%s[%zu] = %a, the plain transcription gives %a", what, k,
                 got[k], want[k]);
}

// x in [lo, hi], and not NaN.
inline void within(const char* what, std::size_t k, double x, double lo, double hi)
{
    FZ_CHECK(x >= lo && x <= hi, "%s[%zu] = %.17g is outside [%.17g, %.17g]", what, k, x, lo, hi);
}

inline void all_within(const char* what, const std::vector<double>& v, double lo, double hi)
{
    for (std::size_t k = 0; k < v.size(); k++) within(what, k, v[k], lo, hi);
}

// Rounding allowance for sums of probabilities over a few dozen terms.
inline constexpr double kSumTol = 1e-12;

// Rounding allowance for a comparison of two sums of terms exp(b + a - ld)
// whose logarithms are differences of lgamma values up to lgamma(N + 1):
// the absolute error of such an exponent, and so the relative error of the
// term, grows with the size of the lgamma values that cancel in it.
inline double log_space_tol(double N)
{
    return kSumTol + 32 * DBL_EPSILON * std::lgamma(std::max(N, 1.0) + 1.0);
}

// ---------------------------------------------------------------------------
// The entry points.

template <class Call> void write_seeds(const char* dir)
{
    int k = 0;
    for (Call c : Call::seeds()) {
        Writer w;
        c.codec(w);
        char path[4096];
        std::snprintf(path, sizeof path, "%s/seed-%02d", dir, k++);
        FILE* f = std::fopen(path, "wb");
        if (!f || std::fwrite(w.bytes.data(), 1, w.bytes.size(), f) != w.bytes.size() || std::fclose(f)) {
            std::fprintf(stderr, "cannot write %s\n", path);
            std::exit(1);
        }
    }
    std::printf("%d seeds written to %s\n", k, dir);
}

// A call struct may also have derive(): it then computes, after decoding,
// inputs that other routines produce (a tie-broken sample, a mass vector),
// so that the routine also meets the inputs that the pipeline gives it.
template <class C, class = void> struct has_derive : std::false_type {};
template <class C>
struct has_derive<C, std::void_t<decltype(std::declval<C&>().derive())>> : std::true_type {};

// A call struct may also have degraded(normal, failed): for a routine that
// documents a different, still valid result when some scratch memory
// cannot be had (the Turnbull refinement gives up and plain EM decides),
// it checks such a result where failure_consistent() finds a difference.
template <class C, class = void> struct has_degraded : std::false_type {};
template <class C>
struct has_degraded<C, std::void_t<decltype(std::declval<const C&>().degraded(std::declval<const Frame&>(),
                                                                              std::declval<const Frame&>()))>>
    : std::true_type {};

template <class Call> int drive(const std::uint8_t* data, std::size_t size)
{
    Call c{};
    Reader r(data, size);
    c.codec(r);
    if constexpr (has_derive<Call>::value)
        c.derive();
    describe_call() = [&c] {
        Printer p;
        c.codec(p);
        return p.str();
    };
    {
        Frame a(0), b(1);
        c.invoke(a);
        c.invoke(b);
        same_results(a, b);
        c.check(a);
        // Once more with one of the call's allocations failing, the one
        // picked by a hash of the input.
        if (a.allocations() > 0) {
            std::uint64_t h = 1469598103934665603ULL;
            for (std::size_t k = 0; k < size; k++) h = (h ^ data[k]) * 1099511628211ULL;
            Frame x(1, static_cast<long>(h % static_cast<std::uint64_t>(a.allocations())));
            c.invoke(x);
            if constexpr (has_degraded<Call>::value) {
                if (!failure_consistent(a, x, false))
                    c.degraded(a, x);
            } else {
                failure_consistent(a, x);
            }
        }
    }
    describe_call() = nullptr;
    return 0;
}

} // namespace fz

// The library's allocations (see alloc_fail.h).  Defined here, once per
// fuzz program: every target is a single translation unit.
extern "C" void* qorlab_fuzz_malloc(std::size_t size)
{
    return fz::fail_this_allocation() ? nullptr : std::malloc(size);
}
extern "C" void* qorlab_fuzz_calloc(std::size_t count, std::size_t size)
{
    return fz::fail_this_allocation() ? nullptr : std::calloc(count, size);
}

// Defines the libFuzzer entry points for a call struct.  With the
// environment variable QORLAB_FUZZ_SEEDS set to a directory, the program
// writes the call's seeds there and exits instead of fuzzing.
#define QORLAB_FUZZ_TARGET(Call)                                                       \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                 \
    {                                                                                  \
        __sanitizer_install_malloc_and_free_hooks(fz::malloc_hook, fz::free_hook);     \
        if (const char* dir = std::getenv("QORLAB_FUZZ_SEEDS")) {                      \
            fz::write_seeds<Call>(dir);                                                \
            std::exit(0);                                                              \
        }                                                                              \
        return 0;                                                                      \
    }                                                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)  \
    {                                                                                  \
        return fz::drive<Call>(data, size);                                            \
    }

#endif
