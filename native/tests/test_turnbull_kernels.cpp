// The register tile of the elimination's trailing updates and the EM's
// running sums of vector groups against their plain loops, bit for bit.
#include "test_util.h"
#include "turnbull_impl.h"
#include "turnbull_linalg.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The running sums of one to four groups of eight lanes, on both kernels,
// against each lane's plain sum: groups of different lengths (down to no
// step at all), so that they leave one by one, some at an event's step;
// events at the first and the last step of a group, several at one step,
// and none; masses of very different sizes (subnormals among them), so
// that any change in the order of the additions would show.
TEST(EmKernels, GroupRunningSumsMatchThePlainSumsBitForBit)
{
    std::mt19937 gen(1453);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    const int G_max = qorlab::tb::kGroups;
    for (int rep = 0; rep < 300; rep++) {
        const int G = 1 + rep % G_max;
        int steps[G_max];
        int longest = 0;
        for (int g = 0; g < G; g++) {
            const unsigned r = gen() % 8;
            steps[g] = r == 0 ? 0 : r == 1 ? 1 : static_cast<int>(gen() % 90);
            if (steps[g] > longest) longest = steps[g];
        }
        std::vector<std::vector<double>> w(G);
        const double* wp[G_max];
        for (int g = 0; g < G; g++) {
            w[g].resize(static_cast<std::size_t>(steps[g]) + 8);
            for (double& v : w[g]) {
                const unsigned r = gen() % 10;
                v = r == 0 ? 1e-310 * U(gen) : r == 1 ? 1e8 * U(gen) : U(gen);
            }
            wp[g] = w[g].data();
        }
        // The events in step order, ties in random lane order.
        std::vector<int> ev_step, ev_lane;
        for (int t = 0; t < longest; t++)
            for (int x = 0; x < 8 * G; x++)
                if (t < steps[x / 8] && (t == 0 || t == steps[x / 8] - 1 || gen() % 13 == 0)) {
                    ev_step.push_back(t);
                    ev_lane.push_back(x);
                }
        for (std::size_t a = 0; a < ev_step.size();) {
            std::size_t b = a;
            while (b < ev_step.size() && ev_step[b] == ev_step[a]) b++;
            std::shuffle(ev_lane.begin() + static_cast<long>(a),
                         ev_lane.begin() + static_cast<long>(b), gen);
            a = b;
        }
        const int nev = static_cast<int>(ev_step.size());
        // Lane x's plain sum after each step.
        std::vector<double> want_out(nev), want_s(8 * G);
        for (int x = 0; x < 8 * G; x++) {
            double v = 0.0;
            for (int t = 0; t < steps[x / 8]; t++) {
                v = v + wp[x / 8][x % 8 + t];
                for (int e = 0; e < nev; e++)
                    if (ev_lane[e] == x && ev_step[e] == t) want_out[e] = v;
            }
            want_s[x] = v;
        }
        for (bool wide : {true, false}) {
            std::vector<double> s(8 * G, -7.0), out(nev + 1, -7.0);
            qorlab::tb::running_sums(wp, steps, G, ev_step.data(), ev_lane.data(), nev, s.data(),
                                     out.data(), wide);
            for (int x = 0; x < 8 * G; x++)
                ASSERT_TRUE(qt::same_bits(s[x], want_s[x]))
                    << "rep " << rep << ", wide " << wide << ", lane " << x;
            for (int e = 0; e < nev; e++)
                ASSERT_TRUE(qt::same_bits(out[e], want_out[e]))
                    << "rep " << rep << ", wide " << wide << ", event " << e;
            ASSERT_TRUE(qt::same_bits(out[nev], -7.0));
        }
    }
}
