// The register tile of the elimination's trailing updates against its
// plain loop, bit for bit.
#include "test_util.h"
#include "turnbull_linalg.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// y_j[k] = y_j[k] - x_c[k] * h[4 c + j], pivot by pivot, element by element.
void plain_tile(std::vector<double>* y, const double* x, std::size_t ldx, const double* h, int w,
                int len)
{
    for (int c = 0; c < w; c++)
        for (int j = 0; j < 4; j++)
            for (int k = 0; k < len; k++)
                y[j][k] = y[j][k] - x[static_cast<std::size_t>(c) * ldx + k] * h[4 * c + j];
}

} // namespace

TEST(EliminationKernels, RegisterTileMatchesThePlainUpdatesBitForBit)
{
    // Lengths around the tile's eight and four elements, up to 32 pivots,
    // pivot rows with a stride; zeros of both signs (a zero product keeps a
    // zero's sign or not), subnormals, huge values that overflow, and now
    // and then an infinity or a NaN among the pivot rows and the factors.
    std::mt19937 gen(726);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    auto value = [&](int kind) {
        const unsigned r = gen() % 16;
        if (r == 0) return 0.0;
        if (r == 1) return -0.0;
        if (kind >= 1 && r == 2) return 1e-310 * U(gen);
        if (kind >= 1 && r == 3) return 1e300 * U(gen);
        if (kind == 2 && r == 4) return gen() % 2 ? qt::kInf : -qt::kInf;
        if (kind == 2 && r == 5) return qt::kNaN;
        return U(gen);
    };
    for (int rep = 0; rep < 400; rep++) {
        const int len = static_cast<int>(gen() % 40), w = static_cast<int>(gen() % 33);
        const std::size_t ldx = static_cast<std::size_t>(len + gen() % 5);
        const int kind = rep % 3;
        std::vector<double> x(static_cast<std::size_t>(w) * ldx + 1), h(4 * w + 1);
        for (double& v : x) v = value(kind);
        for (double& v : h) v = value(kind);
        std::vector<double> want[4], got[4];
        for (int j = 0; j < 4; j++) {
            want[j].resize(len + 1);
            for (double& v : want[j]) v = value(kind);
            got[j] = want[j];
        }
        plain_tile(want, x.data(), ldx, h.data(), w, len);
        qorlab::tb::sub_scaled_tile(got[0].data(), got[1].data(), got[2].data(), got[3].data(),
                                    x.data(), ldx, h.data(), w, len);
        for (int j = 0; j < 4; j++)
            for (int k = 0; k <= len; k++)   // k = len: not written
                ASSERT_TRUE(qt::same_bits(got[j][k], want[j][k]))
                    << "rep " << rep << ", destination " << j << ", element " << k << ": "
                    << got[j][k] << " vs " << want[j][k];
    }
}
