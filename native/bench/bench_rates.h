// bench_rates.h -- the machine's rates of the benchmarks (bench_turnbull.cpp:
// BM_PeakFlops' kernels), for the floors of other benchmarks.
#ifndef QORLAB_BENCH_RATES_H
#define QORLAB_BENCH_RATES_H

namespace qbench {

// kMix: independent vector adds and multiplies (no FMA), in flops; kAdds:
// vector adds alone; kGathers: indexed loads val[idx[x]] added into
// chains, in terms.
enum rate_kind { kMix, kAdds, kGathers };

// Operations per second of `kind` on `threads` threads, measured now.
double measure_rate(rate_kind kind, int threads);

} // namespace qbench

#endif
