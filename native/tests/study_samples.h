// study_samples.h -- the study-scale samples of the driver benchmarks, for
// the benchmarks and for the tests that check the threaded sums on them.
//
//   exact_sample(n)  n exact values with 3 decimals (exponential times, so
//                    there are many ties);
//   mixed_sample(n)  exponential event times seen at clinic visits 20 to
//                    120 days apart over a follow-up of 0.4 to 2.7 years:
//                    the event lies between two visits, or after the last
//                    one (right-censored, about a quarter).
// Both come with the query points survival_bounds() takes from R by
// default: the distinct finite ends, sorted.
//
// candidates() is a stand-in for the Turnbull estimate of a tie-broken
// sample: its candidate intervals (for each distinct left end f the
// smallest distinct working right end g >= f, when no left end lies in
// (f, g] and some observation contains [f, g]; unbounded ones with right
// end +Inf) with equal masses.  The per-query sums depend on the estimate
// only through these intervals and their order, so it serves where the
// estimate itself would take long.
#ifndef QORLAB_STUDY_SAMPLES_H
#define QORLAB_STUDY_SAMPLES_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace study {

struct Sample {
    std::vector<double> left, right;
    std::vector<int> exact;
    std::vector<double> query;
    int n() const { return static_cast<int>(left.size()); }
};

inline void default_queries(Sample& s)
{
    s.query = s.left;
    for (double r : s.right)
        if (std::isfinite(r)) s.query.push_back(r);
    std::sort(s.query.begin(), s.query.end());
    s.query.erase(std::unique(s.query.begin(), s.query.end()), s.query.end());
}

inline Sample exact_sample(int n)
{
    std::mt19937 gen(1000u + static_cast<unsigned>(n));
    std::exponential_distribution<double> event(1.0);
    Sample s;
    for (int i = 0; i < n; i++) {
        const double x = std::round(event(gen) * 1000.0) / 1000.0;
        s.left.push_back(x);
        s.right.push_back(x);
        s.exact.push_back(1);
    }
    default_queries(s);
    return s;
}

inline Sample mixed_sample(int n)
{
    std::mt19937 gen(2000u + static_cast<unsigned>(n));
    std::exponential_distribution<double> event(1.0);
    std::uniform_real_distribution<double> follow(0.4, 2.7);
    std::uniform_int_distribution<int> gap(20, 120);
    const double inf = std::numeric_limits<double>::infinity();
    Sample s;
    for (int i = 0; i < n; i++) {
        const double t = event(gen), end = follow(gen);
        int day = 0, before = 0;
        for (;;) {
            const int next = day + gap(gen);
            if (next / 365.0 > end) {   // no visit after the event: censored
                s.left.push_back(day / 365.0);
                s.right.push_back(inf);
                break;
            }
            if (next / 365.0 >= t) {
                s.left.push_back(before / 365.0);
                s.right.push_back(next / 365.0);
                break;
            }
            day = before = next;
        }
        s.exact.push_back(0);
    }
    default_queries(s);
    return s;
}

struct Candidates {
    std::vector<double> left, right, mass;
};

inline Candidates candidates(const std::vector<double>& ul, const std::vector<double>& ur)
{
    const int n = static_cast<int>(ul.size());
    const double inf = std::numeric_limits<double>::infinity();
    double M = 0.0;
    for (int i = 0; i < n; i++) {
        M = std::max(M, ul[i]);
        if (std::isfinite(ur[i])) M = std::max(M, ur[i]);
    }
    const double R = 3.0 * M + 1.0;
    std::vector<std::pair<double, double>> obs(n);
    for (int i = 0; i < n; i++) obs[i] = {ul[i], std::isfinite(ur[i]) ? ur[i] : R};
    std::sort(obs.begin(), obs.end());
    std::vector<double> rs(n);
    for (int i = 0; i < n; i++) rs[i] = obs[i].second;
    std::sort(rs.begin(), rs.end());
    Candidates c;
    double reach = -inf;
    for (int i = 0; i < n; i++) {
        reach = std::max(reach, obs[i].second);
        if (i + 1 < n && obs[i + 1].first == obs[i].first) continue;
        const double f = obs[i].first;
        const auto g = std::lower_bound(rs.begin(), rs.end(), f);
        if (g == rs.end() || *g > reach) continue;
        if (i + 1 < n && obs[i + 1].first <= *g) continue;
        c.left.push_back(f);
        c.right.push_back(*g == R ? inf : *g);
    }
    c.mass.assign(c.left.size(), c.left.empty() ? 0.0 : 1.0 / static_cast<double>(c.left.size()));
    return c;
}

} // namespace study

#endif
