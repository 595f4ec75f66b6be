// pipeline.h -- the stages that produce the inputs of later stages, for
// targets whose routine should also meet what the pipeline hands it.
// Plain calls on plain vectors (the routine under test is the one called
// through a fuzz::Frame; these only prepare its input).
#ifndef QORLAB_FUZZ_PIPELINE_H
#define QORLAB_FUZZ_PIPELINE_H

#include "harness.h"
#include "pipeline_settings.h"

namespace fz {

// Tie-breaking as the survival bounds driver calls it (automatic step,
// the driver's tolerance).
inline void untie_sample(int n, const std::vector<double>& left, const std::vector<double>& right,
                         const std::vector<int>& exact, int close_right, std::vector<double>& ul,
                         std::vector<double>& ur)
{
    ul.assign(static_cast<std::size_t>(std::max(n, 0)), 0.0);
    ur = ul;
    double step = 0.0, tol = qorlab::pipeline::kTieTolerance;
    std::vector<double> l(left), r(right);
    std::vector<int> e(exact);
    C_qor_untie(&n, l.data(), r.data(), e.data(), &step, &close_right, &tol, ul.data(), ur.data());
}

// The mass vector of a sample (n + 1 entries; none when n < 0).
inline std::vector<double> share_masses(int n, const std::vector<double>& left,
                                        const std::vector<double>& right, const std::vector<int>& exact)
{
    std::vector<double> mass(static_cast<std::size_t>(std::max(n + 1, 0)), 0.0);
    std::vector<double> l(left), r(right);
    std::vector<int> e(exact);
    C_qor_share(&n, l.data(), r.data(), e.data(), mass.data());
    return mass;
}

// A mass vector from arbitrary decoded values: their magnitudes where
// finite, normalised to sum 1 (uniform when nothing is left).
inline std::vector<double> normalised(const std::vector<double>& v)
{
    std::vector<double> w(v.size(), 0.0);
    double s = 0.0;
    for (std::size_t k = 0; k < v.size(); k++) {
        w[k] = std::isfinite(v[k]) ? std::fabs(v[k]) : 0.0;
        s += w[k];
    }
    for (double& x : w) x = s > 0.0 && std::isfinite(s) ? x / s : 1.0 / static_cast<double>(v.size());
    return w;
}

} // namespace fz

#endif
