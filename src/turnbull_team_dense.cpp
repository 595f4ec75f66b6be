// turnbull_team_dense.cpp -- the dense elimination of the Newton system on
// the call's team: blocks of columns that any thread may take, each brought
// up to date with the published blocks of pivots left of it, factored and
// published in turn (see the comments above team_elimination).  Each element
// gets the operations of the serial elimination (turnbull_dense.cpp) in the
// same order: only the moment and the thread differ.
#include "fp_env.h"
#include "turnbull_linalg.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>

namespace qorlab {
namespace tb {
namespace {

// With a team the elimination runs by columns, in blocks of bw columns
// held in a column-major array (H itself when it is symmetric, its rows
// being its columns; else a copy).  The right-hand side d is one more
// column, the last block's.  A block is factored once the pivots of every
// block left of it have been applied to it: the pivots, the swaps within
// the block and the updates of its columns, as in panel_factor; then it is
// published (a counter, release/acquire).  A published block is applied to
// each column right of it: the block's row swaps first, then its pivots in
// increasing order, row c of the block getting the updates of the block's
// pivots above it before it serves as a pivot row (block_update).  So
// every element receives its updates in increasing pivot order, each from
// the same values as in the plain elimination; only the moment differs,
// and which thread computes it, which changes no bit.  The factors stay in
// their block's columns, which nobody writes after publication, in the row
// order of the end of the block's swaps; later swaps move the rows of the
// columns right of them only, which are the only ones still updated.
//
// No block belongs to a thread.  A block's columns are taken by a claim
// (a flag set by compare-and-swap) for one piece of work and given back
// after it: the blocks of pivots published and not yet applied to it,
// applied in increasing order, and its factoring when that leaves it up to
// date.  A free thread takes, lowest first, the next block to factor (the
// critical path), then any block within two of it with published pivots
// not yet applied, then builds a unit of rows (dense_build_solve), then
// takes any block further right with work left; with nothing to take it
// spins and then blocks until a block is published, a unit is built or the
// call stops.  So a thread that the system takes off its processor delays
// only the block it holds, and no stage waits for one particular thread:
// the solve runs in an elastic region (team.h), which a worker that wakes
// late does not hold up either.  The solve stays one region (leaving it
// between blocks would wake and join the team a hundred times a solve);
// the adaptation judges it as a whole, between solves.
//
// There is no barrier: tau = 1e-14 max |H| is known only at the end, so the
// pivot magnitudes are kept and compared with it then (a solve that fails
// thus runs to its end, with whatever values follow a pivot at or below
// tau, and is reported as failed all the same).
//
// The block width bw is 32 columns where the system is large against the
// team (m >= 64 T), else 16.  A published block of pivots is applied to a
// column in one pass over its rows below the block, so 32 pivots a pass
// load and store each element of the trailing columns half as often as 16
// for the same updates, which counts where the threads share the memory's
// bandwidth; but a block is factored by one thread at a time, on the
// solve's critical path, and with fewer, wider blocks than about four a
// thread the threads wait for it.  The width changes no bit: each element
// still gets its updates one pivot after the other in increasing order.
const int kMaxBlock = 32;
const int kSlot = 32;   // ints or doubles a block's slot: two or four cache lines
static_assert(kMaxBlock <= kSlot, "a block's pivot rows fit its slot");

int block_width(int m, int T)
{
    return m >= 64 * T ? 32 : 16;
}
const int kStrip = 64;   // rows of a strip of the updates below a block
// Blocks right of the next to factor that go before building rows.
const int kNear = 2;

// y[i] -= h_c * f_c[i] for the pivots c = c0 .. c1-1 in increasing order,
// h_c = x[c], f_c = col(c) + off.  Where every h_c is finite this goes by
// four pivots a pass without the test for f_c[i] == 0: then h_c * f_c[i]
// is a zero and y[i] keeps its value but for the sign of a zero, which
// never reaches d (turnbull_band.cpp's file comment); a non-finite h_c
// makes h_c * 0 a NaN, so then, and always for d (`masked`), the rows
// with a zero factor are passed over.
template <class Col>
void column_updates(double* y, const Col& col, int c0, int c1, const double* x, int off, int len,
                    bool masked)
{
    for (int c = c0; c < c1 && !masked; c++)
        if (!std::isfinite(x[c])) masked = true;
    if (masked) {
        for (int c = c0; c < c1; c++)
            panel_column(y, col(c) + off, x[c], len);
        return;
    }
    int c = c0;
    for (; c + 4 <= c1; c += 4)
        sub_scaled4(y, col(c) + off, col(c + 1) + off, col(c + 2) + off, col(c + 3) + off, x[c],
                    x[c + 1], x[c + 2], x[c + 3], len);
    for (; c < c1; c++)
        sub_scaled(y, col(c) + off, x[c], len);
}

// The updates of the published block of pivots c0 .. c1-1 (factors in the
// columns col(c0) .. col(c1-1), pivot rows in perm[0 .. c1-c0-1]) in the
// columns j0 .. j1-1 and, when it is given, in d.  The block's rows c0 ..
// c1-1 of these columns form a small tile in which row r gets the updates
// of the pivots above it, all columns side by side (a row whose factor is
// exactly 0 is left alone, as in the plain elimination); below the block
// the columns go four at a time through sub_scaled_tile, or on their own.
template <class Col>
void block_update(int m, const Col& col, const int* perm, int c0, int c1, int j0, int j1,
                  double* d)
{
    const int nc = j1 - j0, w = c1 - c0, nx = nc + (d ? 1 : 0);
    auto column = [&](int j) { return j < nc ? col(j0 + j) : d; };
    double tile[kMaxBlock][kMaxBlock + 1];
    for (int j = 0; j < nx; j++) {
        double* x = column(j);
        for (int c = c0; c < c1; c++) {
            const int p = perm[c - c0];
            if (p != c) {
                const double t = x[c];
                x[c] = x[p];
                x[p] = t;
            }
        }
        for (int r = 0; r < w; r++)
            tile[r][j] = x[c0 + r];
    }
    for (int r = 1; r < w; r++)
        for (int c = 0; c < r; c++) {
            const double f = col(c0 + c)[c0 + r];
            if (f == 0.0)
                continue;
            for (int j = 0; j < nx; j++)
                tile[r][j] = tile[r][j] - tile[c][j] * f;
        }
    for (int j = 0; j < nx; j++) {
        double* x = column(j);
        for (int r = 1; r < w; r++)
            x[c0 + r] = tile[r][j];
    }
    if (c1 == m)
        return;
    // Below the block, four columns at a time in a register tile where the
    // pivot rows' entries of all four are finite (the case of
    // column_updates without the test for a zero factor), in strips of
    // rows so that the strip of the factors stays in the nearest cache for
    // all the groups of columns; the rest, and d, on their own.
    const int kTileGroups = (kMaxBlock + 3) / 4;   // groups of four columns at most
    double h[kTileGroups][4 * kMaxBlock];
    int groups = 0;
    while (4 * groups + 4 <= nc) {
        bool finite = true;
        for (int c = 0; c < w; c++)
            for (int q = 0; q < 4; q++) {
                const double v = tile[c][4 * groups + q];
                h[groups][4 * c + q] = v;
                finite = finite && std::isfinite(v);
            }
        if (!finite)
            break;
        groups++;
    }
    for (int i0 = c1; groups > 0 && i0 < m; i0 += kStrip) {
        const int len = i0 + kStrip < m ? kStrip : m - i0;
        for (int g = 0; g < groups; g++)
            sub_scaled_tile(column(4 * g) + i0, column(4 * g + 1) + i0, column(4 * g + 2) + i0,
                            column(4 * g + 3) + i0, col(c0) + i0, col.ld, h[g], w, len);
    }
    for (int j = 4 * groups; j < nx; j++) {
        double* x = column(j);
        column_updates(x + c1, col, c0, c1, x, c1, m - c1, j == nc);
    }
}

// Factors the block of columns c0 .. c1-1 (brought up to date) in place,
// column by column: column c first gets the block's pivots left of it (as
// block_update gives them to a column right of the block: the factors
// left of c have had the swaps of the pivots up to c - 1, as the column
// now gets them), then its pivot; a pivot's swap goes to the columns done
// so far, the later ones taking it in their turn.  With d (the last block)
// the whole block is applied to d at the end.  The pivot rows go to perm,
// the lowest pivot magnitude to `lowest` (NaN when one is NaN).
template <class Col>
void block_factor(int m, const Col& col, double* d, int c0, int c1, int* perm, double& lowest,
                  double& update_flops)
{
    for (int c = c0; c < c1; c++) {
        if (c > c0)
            block_update(m, col, perm, c0, c, c, c + 1, nullptr);
        double* fc = col(c);
        double pv;
        const int p = pivot_row(fc, c, m, pv);
        if (!std::isnan(lowest) && !(pv >= lowest))
            lowest = pv;
        perm[c - c0] = p;
        if (p != c)
            for (int j = c0; j <= c; j++) {
                double* cj = col(j);
                const double t = cj[c];
                cj[c] = cj[p];
                cj[p] = t;
            }
        if (c == m - 1)
            break;
        update_flops += 2.0 * (c1 - c) * panel_divide(fc + c + 1, fc[c], m - c - 1);
    }
    if (d)
        block_update(m, col, perm, c0, c1, c1, c1, d);
}

// Asks for the cache lines of y[0 .. len) ahead of their use.
inline void prefetch_lines(const double* y, int len)
{
#if defined(__GNUC__)
    for (int i = 0; i < len; i += 8)
        __builtin_prefetch(y + i);
#endif
}

// The elimination on a team (see above), as one shared state and the part
// of each thread.  W: the column-major work array, ld >= m doubles a column
// (a copy of H), or H itself (ld = m) when H is symmetric.  perm: kSlot ints
// a block (its pivot rows); slots: kSlot doubles a block (its flops, its
// lowest pivot magnitude, max |H| over its columns); state: kSlot atomics a
// block (its claim, the blocks of pivots applied to it, whether its
// columns have been copied and scanned), then a flag a unit of rows.  Slots
// of a cache line keep the threads from writing into each other's lines.
// U (rows of ldu doubles, 64-byte aligned, ldu a multiple of 8) receives
// the upper triangle by rows, each piece as soon as it is final (rows of a
// block of pivots no longer change once that block has been applied), for
// the back substitution to read row by row.
//
// Invariants (nb blocks):
//  - claim(k) is 1 while one thread holds block k: it is set by a
//    compare-and-swap from 0 and cleared by the holder (both seq_cst, so
//    the next holder sees every write of the last).  Block k's columns (and
//    d, the last block's), applied(k), scanned(k) and its slot are written
//    by the holder only, before it clears the claim.  Once block k is
//    published nobody writes its columns; a claim of a block left of
//    `published` is given back untouched.
//  - applied(k) = q: the pivots of blocks 0 .. q-1 have been applied to
//    block k, q <= published.  Others read it (relaxed) only to choose a
//    block; a holder reads it again under its claim.
//  - published = k + 1 is stored (seq_cst) by the holder of block k once
//    k is factored, with applied(k) = k; only the holder of block
//    `published` can factor, so the blocks are published in order.  A load
//    that sees published > q makes block q's factors and pivot rows
//    visible.  Published is stored and loaded seq_cst, as is the claim: a
//    holder that gives a block back reads published again, so a block
//    published meanwhile is either seen by it or found by a thread that
//    saw the block free (no work is left behind with every thread asleep).
//  - unit_done[u] = 1 is stored (release) by the thread that built unit u
//    of rows (with src); a block's columns are read (copied, scanned) only
//    after an acquire has seen every unit up to its last row done.
//  - Row r of U in the columns of block k is written once, by the holder
//    of k that makes it final there.
//  - The slots are read once the team's run has returned (its join orders
//    them).
//  - stop (relaxed) only sends the threads home; a stopped elimination's
//    values are never used.
struct column_array {
    double* W;
    std::size_t ld;
    double* operator()(int j) const { return W + static_cast<std::size_t>(j) * ld; }
};

struct team_elimination {
    const int m;
    double* const H;
    double* const d;
    const fold_context& fc;
    const column_array col;
    int* const perm;
    double* const slots;
    std::atomic<int>* const state;
    double* const U;
    const std::size_t ldu;
    row_source* const src;
    const int bw;   // columns a block (block_width)
    const int nb;
    // The units of the rows (none without src): handed out in order, each
    // marked done (release) once built; block k waits for the units up to
    // the one of its last row.
    const int nu;
    std::atomic<int>* const unit_done;
    std::atomic<int> published{0};
    std::atomic<bool> stop{false};
    std::atomic<int> next_unit{0}, units_built{0};

    team_elimination(int m_, int bw_, double* H_, double* d_, const fold_context& fc_, double* W,
                     std::size_t ld, int* perm_, double* slots_, std::atomic<int>* state_,
                     double* U_, std::size_t ldu_, row_source* src_)
        : m(m_), H(H_), d(d_), fc(fc_), col{W, ld}, perm(perm_), slots(slots_), state(state_),
          U(U_), ldu(ldu_), src(src_), bw(bw_), nb((m_ + bw_ - 1) / bw_),
          nu(src_ ? src_->units : 0), unit_done(state_ + static_cast<std::size_t>(kSlot) * nb)
    {
        for (int i = 0; i < kSlot * nb + nu; i++)
            new (state + i) std::atomic<int>(0);
    }
    static std::size_t states(int m, int bw, int units)
    {
        return static_cast<std::size_t>(kSlot) * ((m + bw - 1) / bw) +
               static_cast<std::size_t>(units);
    }
    int first(int k) const { return k * bw; }
    int end(int k) const { return k * bw + bw < m ? k * bw + bw : m; }

    std::atomic<int>& claim(int k) const { return state[kSlot * k]; }
    std::atomic<int>& applied(int k) const { return state[kSlot * k + 1]; }
    std::atomic<int>& scanned(int k) const { return state[kSlot * k + 2]; }
    double* slot(int k) const { return slots + kSlot * k; }

    struct member;

    // After the run: false when stopped or when a pivot is not above
    // tau = 1e-14 max |H|; else the flops of the blocks into update_flops.
    bool result(double& update_flops) const
    {
        if (stop.load() || published.load() < nb)
            return false;
        double hmax = 0.0;
        for (int k = 0; k < nb; k++)
            if (slot(k)[2] > hmax) hmax = slot(k)[2];
        const double tau = kPivotTolerance * hmax;
        for (int k = 0; k < nb; k++) {
            if (!(slot(k)[1] > tau))
                return false;
            update_flops += slot(k)[0];
            if (end(k) < m)
                update_flops += 2.0 * bw * static_cast<double>(m - end(k)) * (m - end(k));
        }
        return true;
    }
};

// Thread t of the team: takes blocks (see above) until every block is
// published or the call stops.
struct team_elimination::member {
    team_elimination& e;
    const int t;
    int seen = 0;   // units 0 .. seen-1 are known to be done

    member(team_elimination& e_, int t_) : e(e_), t(t_) {}

    // A block's columns are copied (without symmetry) and scanned for
    // max |H| when the block is first held.
    void scan(int k)
    {
        const std::size_t mm = static_cast<std::size_t>(e.m);
        if (e.col.W != e.H)
            for (int r = 0; r < e.m; r++) {
                const double* hr = e.H + static_cast<std::size_t>(r) * mm;
                for (int j = e.first(k); j < e.end(k); j++)
                    e.col(j)[r] = hr[j];
            }
        double big = 0.0;
        for (int j = e.first(k); j < e.end(k); j++) {
            const double v = abs_max(e.col(j), mm);
            if (v > big) big = v;
        }
        e.slot(k)[2] = big;
        e.scanned(k).store(1, std::memory_order_relaxed);
    }

    // Help: builds the next unit of rows; false when none is left.
    bool help()
    {
        if (e.next_unit.load(std::memory_order_relaxed) >= e.nu)
            return false;
        const int u = e.next_unit.fetch_add(1, std::memory_order_relaxed);
        if (u >= e.nu)
            return false;
        e.src->build(e.src->ctx, u, t);
        e.unit_done[u].store(1, std::memory_order_release);
        if (e.units_built.fetch_add(1, std::memory_order_acq_rel) + 1 == e.nu && e.src->timed)
            e.src->done_at = team_clock();
        e.fc.notify();
        return true;
    }

    bool rows_ready(int k)
    {
        int need = (e.end(k) - 1) / kUnitRows + 1;
        if (need > e.nu) need = e.nu;
        while (seen < need && e.unit_done[seen].load(std::memory_order_acquire))
            seen++;
        return seen >= need;
    }

    void halt()
    {
        e.stop.store(true, std::memory_order_relaxed);
        e.fc.notify();
    }

    bool stopping() const { return e.stop.load(std::memory_order_relaxed); }

    // Rows r0 .. r1-1 of the block k, final, into U (by rows).
    void final_rows(int k, int r0, int r1)
    {
        for (int j = e.first(k); j < e.end(k); j++) {
            const double* x = e.col(j);
            for (int r = r0; r < r1 && r <= j; r++)
                e.U[static_cast<std::size_t>(r) * e.ldu + j] = x[r];
        }
    }

    // The published block q applied to the held block k.
    void update(int q, int k)
    {
        const int* pq = e.perm + kSlot * q;
        block_update(e.m, e.col, pq, e.first(q), e.end(q), e.first(k), e.end(k),
                     k == e.nb - 1 ? e.d : nullptr);
        final_rows(k, e.first(q), e.end(q));
    }

    // Factor and publish the held block k (up to date).
    void factor_and_publish(int k)
    {
        double* block_slot = e.slot(k);
        block_slot[0] = 0.0;
        block_slot[1] = kInf;
        block_factor(e.m, e.col, k == e.nb - 1 ? e.d : nullptr, e.first(k), e.end(k),
                     e.perm + kSlot * k, block_slot[1], block_slot[0]);
        final_rows(k, e.first(k), e.end(k));
        e.published.store(k + 1, std::memory_order_seq_cst);
        e.fc.notify();
    }

    // Block k free and with work for it when `published` is p: the next to
    // factor, or a block right of it with published pivots not yet applied.
    bool has_work(int k, int p) const
    {
        return e.claim(k).load(std::memory_order_relaxed) == 0 &&
               (k == p || e.applied(k).load(std::memory_order_relaxed) < p);
    }

    // Takes the lowest block from p to `last` with work (its rows built);
    // -1 when there is none.
    int take(int p, int last)
    {
        if (last >= e.nb) last = e.nb - 1;
        for (int k = p; k <= last; k++) {
            if (!rows_ready(k))
                return -1;
            if (!has_work(k, p))
                continue;
            int free = 0;
            if (e.claim(k).compare_exchange_strong(free, 1, std::memory_order_seq_cst))
                return k;
        }
        return -1;
    }

    // The work on the held block k: the published pivots not yet applied,
    // then, when that leaves it up to date, its factoring.  A block other
    // than the next to factor is given back after one round of pivots, so
    // that the holder comes back to the critical path.
    void work(int k)
    {
        if (e.fc.crew != nullptr) e.fc.crew->pause_for_tests(t);
        if (e.scanned(k).load(std::memory_order_relaxed) == 0)
            scan(k);
        for (;;) {
            const int p = e.published.load(std::memory_order_seq_cst);
            if (p > k)
                break;   // factored by the thread that held it last
            int q = e.applied(k).load(std::memory_order_relaxed);
            if (q == k) {
                factor_and_publish(k);
                break;
            }
            for (; q < p && !stopping(); q++) {
                update(q, k);
                e.applied(k).store(q + 1, std::memory_order_relaxed);
                if (t == 0 && e.fc.poll()) halt();
            }
            if (stopping() || e.published.load(std::memory_order_seq_cst) != k)
                break;
        }
        e.claim(k).store(0, std::memory_order_seq_cst);
    }

    void run()
    {
        for (;;) {
            if (stopping())
                break;
            if (t == 0 && e.fc.poll()) {
                halt();
                break;
            }
            const int p = e.published.load(std::memory_order_seq_cst);
            if (p >= e.nb)
                break;
            int k = take(p, p + kNear);
            if (k < 0 && help())
                continue;
            if (k < 0)
                k = take(p, e.nb - 1);
            if (k >= 0) {
                work(k);
                continue;
            }
            // Nothing to take: until a block is published, a unit of rows
            // is built or the call stops; thread 0 comes back to ask the
            // host every millisecond or so.
            const int built = e.units_built.load(std::memory_order_acquire);
            const double since = t == 0 ? team_clock() : 0.0;
            e.fc.wait(t, [&] {
                return e.published.load(std::memory_order_seq_cst) != p ||
                       e.units_built.load(std::memory_order_acquire) != built ||
                       e.next_unit.load(std::memory_order_relaxed) < e.nu || stopping() ||
                       (t == 0 && team_clock() - since > 1e-3);
            });
        }
    }
};

bool team_eliminate(int m, int bw, double* H, double* d, const fold_context& fc, int T, double* W,
                    std::size_t ld, int* perm, double* slots, std::atomic<int>* state, double* U,
                    std::size_t ldu, row_source* src, double& update_flops)
{
    team_elimination e(m, bw, H, d, fc, W, ld, perm, slots, state, U, ldu, src);
    auto body = [&e](const int t, int) { team_elimination::member(e, t).run(); };
    fc.run_elastic(T, body, worker_team::kElimination);
    return e.result(update_flops);
}

} // namespace

// The team's dense solve (team_elimination); src, when given, builds the
// rows of the symmetric H meanwhile.
bool team_solve(int m, double* H, double* d, bool symmetric, const fold_context& fc, int T,
                row_source* src, double* flops)
{
    const std::size_t mm = static_cast<std::size_t>(m);
    const std::size_t ld8 = (mm + 7) & ~static_cast<std::size_t>(7);
    const std::size_t ld = symmetric ? mm : ld8;
    const int bw = block_width(m, T);
    const std::size_t nb = (mm + bw - 1) / bw;
    // Aligned: U, then (without symmetry) the copy, then the slots.
    scratch<double> W(8 + ld8 * mm + (symmetric ? 0 : ld * mm) + kSlot * nb);
    scratch<int> perm(kSlot * nb);
    scratch<std::atomic<int>> state(team_elimination::states(m, bw, src ? src->units : 0));
    if (!W.ok() || !perm.ok() || !state.ok())
        return false;
    double* U = W.get();
    while (reinterpret_cast<std::uintptr_t>(U) % 64 != 0)
        U++;
    double* w = symmetric ? H : U + ld8 * mm;
    double* slots = U + ld8 * mm + (symmetric ? 0 : ld * mm);
    double update_flops = 0.0;
    if (!team_eliminate(m, bw, H, d, fc, T, w, ld, perm.get(), slots, state.get(), U, ld8, src,
                        update_flops))
        return false;
    auto row = [U, ld8](int r) { return U + static_cast<std::size_t>(r) * ld8; };
    back_substitute(
        m, [row](int r, int k) { return row(r)[k]; }, d,
        [row, m](int r) { prefetch_lines(row(r) + r, m - r); });
    if (flops) *flops += update_flops + static_cast<double>(m) * m;
    return true;
}

bool dense_build_solve(int m, double* H, double* d, row_source& src, const fold_context& fc,
                       double* flops)
{
    return team_solve(m, H, d, true, fc, dense_threads(m, fc), &src, flops);
}

} // namespace tb
} // namespace qorlab
