// turnbull_em_chains.cpp -- the P_i of an EM update by chains
// (turnbull_em_pass.h): vector groups of eight chains, chains summed
// alone, and eight chains side by side as the lanes of chain_sums.
#include "fp_env.h"
#include "turnbull_em_pass.h"

#include <climits>

namespace qorlab {
namespace tb {
namespace em {
namespace {

// 1/P and its slots for stop st of a chain whose sum there is v.
inline void emit_stop(const chains& ch, int st, double v, double* inv)
{
    v = v > 0.0 ? v : 1e-300;
    const double r = 1.0 / v;
    for (int q = ch.first[st]; q < ch.first[st + 1]; q++)
        inv[q] = r;
}

// A chain's stops st .. last-1 summed alone, going on from candidate k
// with the running sum v.
void chain_rest(const chains& ch, const double* w, int st, int last, int k, double v,
                double* inv)
{
    for (; st < last; st++) {
        for (; k < ch.end[st]; k++)
            v = v + w[k];
        emit_stop(ch, st, v, inv);
    }
}

// 1/P by slot for the chains of vector unit u: its G groups of eight
// chains, group g being chains u.c + 8g .. u.c + 8g + 7, which start at
// consecutive candidates lo_g .. lo_g+7.  Lane j's t-th addition is
// w[lo_g + j + t], so the eight lanes of a group and step are the eight
// consecutive masses from w + lo_g + t, one vector load; the groups run
// side by side, each for its steps (chains::group_events); the events, the
// stops within them, are read in step order; each lane's rest goes on
// alone.
void chain_rows(const chains& ch, const chains::unit& u, const double* w, double* inv, bool wide)
{
    int st[8 * kGroups];
    double s[8 * kGroups];
    double out[chains::kEvents];
    const int n8 = 8 * u.G;
    for (int x = 0; x < n8; x++) {
        st[x] = ch.stops[u.c + x];
        s[x] = 0.0;
    }
    const double* wg[kGroups];
    for (int g = 0; g < u.G; g++)
        wg[g] = w + ch.start[u.c + 8 * g];
    const int* ev_lane = ch.ev_lane.get() + u.ev;
    const int* ev_stop = ch.ev_stop.get() + u.ev;
    running_sums(wg, u.steps, u.G, ch.ev_step.get() + u.ev, ev_lane, u.nev, s, out, wide);
    for (int e = 0; e < u.nev; e++) {
        emit_stop(ch, ev_stop[e], out[e], inv);
        st[ev_lane[e]]++;
    }
    for (int x = 0; x < n8; x++)
        chain_rest(ch, w, st[x], ch.stops[u.c + x + 1], ch.start[u.c + x] + u.steps[x / 8], s[x],
                   inv);
}

} // namespace

// 1/P by slot for the chains of the units that src hands out.  Chains that are not summed as vector groups or alone
// run eight side by side as independent sums (hiding the latency of the
// additions), up to the nearest stop of the eight each time; a lane is
// refilled with the next chain when its own is done.  Once no chain is
// left, a finished lane runs along on w_0 .. (its sum is never read), so
// that the last chains still run side by side rather than one after
// another.  Between two runs only the lanes at a stop are visited.
void chain_sums(const chains& ch, const double* w, double* inv, bool wide, work_source& src)
{
    const double* ptr[8];
    int rem[8], stop[8], last[8], inc[8];
    double s[8];
    // The next chain for a lane (-1: none left), from the pieces of the
    // ranges handed out: vector groups and chains summed alone run where
    // they are met.
    int rc = 0, re = 0;
    auto next = [&]() {
        for (;;) {
            if (rc == re) {
                int b, e;
                if (!src.next(b, e))
                    return -1;
                rc = b;
                re = e;
            }
            const chains::unit& u = ch.units[rc++];
            if (u.kind == chains::kLane)
                return u.c;
            if (u.kind == chains::kRows)
                chain_rows(ch, u, w, inv, wide);
            else
                chain_rest(ch, w, ch.stops[u.c], ch.stops[u.c + 1], ch.start[u.c], 0.0, inv);
        }
    };
    // Lane j takes the next chain; false when none is left.
    auto load = [&](int j) {
        const int c = next();
        if (c < 0) {
            inc[j] = 0;
            ptr[j] = w;
            rem[j] = INT_MAX;
            return false;
        }
        inc[j] = 1;
        ptr[j] = w + ch.start[c];
        stop[j] = ch.stops[c];
        last[j] = ch.stops[c + 1];
        rem[j] = ch.end[stop[j]] - ch.start[c];
        s[j] = 0.0;
        return true;
    };
    int nlive = 0;
    for (int j = 0; j < 8; j++)
        nlive += load(j);
    while (nlive > 0) {
        int L = rem[0];
        for (int j = 1; j < 8; j++)
            L = rem[j] < L ? rem[j] : L;
        const double *p0 = ptr[0], *p1 = ptr[1], *p2 = ptr[2], *p3 = ptr[3], *p4 = ptr[4],
                     *p5 = ptr[5], *p6 = ptr[6], *p7 = ptr[7];
        double a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3], a4 = s[4], a5 = s[5], a6 = s[6],
               a7 = s[7];
        for (int t = 0; t < L; t++) {
            a0 = a0 + p0[t];
            a1 = a1 + p1[t];
            a2 = a2 + p2[t];
            a3 = a3 + p3[t];
            a4 = a4 + p4[t];
            a5 = a5 + p5[t];
            a6 = a6 + p6[t];
            a7 = a7 + p7[t];
        }
        s[0] = a0, s[1] = a1, s[2] = a2, s[3] = a3, s[4] = a4, s[5] = a5, s[6] = a6, s[7] = a7;
        unsigned at = 0;   // the lanes at a stop
        for (int j = 0; j < 8; j++) {
            ptr[j] += L * inc[j];
            rem[j] = inc[j] ? rem[j] - L : INT_MAX;
            at |= static_cast<unsigned>(rem[j] == 0) << j;
        }
        while (at != 0) {
            const int j = __builtin_ctz(at);
            at &= at - 1;
            emit_stop(ch, stop[j], s[j], inv);
            if (++stop[j] < last[j])
                rem[j] = ch.end[stop[j]] - ch.end[stop[j] - 1];
            else if (!load(j))
                nlive--;
        }
    }
}

} // namespace em
} // namespace tb
} // namespace qorlab
