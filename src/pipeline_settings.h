// pipeline_settings.h -- the fixed settings with which the survival bounds
// driver (survival_bounds.cpp) runs the interval pipeline; the plain
// transcriptions of the driver in the tests and the fuzz targets take them
// from here as well.
#ifndef QORLAB_PIPELINE_SETTINGS_H
#define QORLAB_PIPELINE_SETTINGS_H

namespace qorlab {
namespace pipeline {

// Merging tolerance of tie-breaking.
const double kTieTolerance = 1e-9;
// A placement row at q counts in the lower mass (mass bounds' strict = 0).
const bool kStrict = false;
// EM limit of Turnbull's estimate.
const int kMaxIter = 20000;
// Threshold of the change of a mass that ends Turnbull's fallback EM pass.
const double kEmTol = 1e-13;

} // namespace pipeline
} // namespace qorlab

#endif
