// turnbull_em_team.cpp -- the EM pass on the call's team of threads
// (turnbull_em_pass.h).
//
// A pass runs the updates on the call's team (its first two updates run on
// the calling thread, so that a pass that converges at once wakes no
// team), as regions of about a millisecond each, so that the team may go
// on with fewer threads between them (team.h).  Each thread has its own
// block of chains and of tiles, of about equal cost, for most of the work;
// the rest is handed out in pieces of decreasing size to whichever thread
// asks next, which evens out threads that run at different speeds.  After
// the first barrier each thread asks for all the 1/P_i ahead (they come
// from the other threads' caches, in an order no prefetcher foresees).
// Two barriers per update: after the P_i and after the u_k.  Then every
// thread sums S over all u_k in increasing k and makes every new mass and
// the change itself, into a copy of the masses of its own (thread 0 into
// w): count divisions a thread, four lanes at a time, in place of a third
// barrier (the same bits on every thread, so every thread knows the change
// and leaves at the same update, and no thread overwrites masses that
// another still reads).  The copies take (threads - 1) x count doubles.  The calling thread
// (thread 0 of the team) polls the stop check once per update, between
// the two barriers, and every thread reads its answer after the second.
#include "fp_env.h"
#include "turnbull_em_pass.h"

#include <atomic>
#include <cstring>

namespace qorlab {
namespace tb {
namespace em {
namespace {

// Splits the first `share` of the total weight of [0, len) into T blocks
// of about equal weight: bounds b (T + 1); b[T] is where the rest starts.
template <class Weight>
void split_by_weight(int len, int T, double share, Weight weight, int* b)
{
    double tot = 0.0;
    for (int x = 0; x < len; x++)
        tot += weight(x);
    tot *= share;
    b[0] = 0;
    int t = 1;
    double acc = 0.0;
    for (int x = 0; x < len && t <= T; x++) {
        acc += weight(x);
        while (t <= T && acc >= tot * t / T)
            b[t++] = x + 1;
    }
    while (t <= T)
        b[t++] = len;
}

// Cuts [from, len) into pieces for whichever thread asks next, of
// decreasing weight: each about a (2 T)-th of the weight left where it
// starts, but at least `least` (guided self-scheduling: the first pieces
// are large, so that they are few, and the last small, so that the thread
// that takes the last one does not keep the others waiting long).  Bounds
// p[0] = from < ... < p[np] = len; returns np.
template <class Weight>
int cut_pieces(int from, int len, int T, double least, Weight weight, int* p)
{
    double left = 0.0;
    for (int x = from; x < len; x++)
        left += weight(x);
    int np = 0;
    p[0] = from;
    for (int x = from; x < len;) {
        double want = left / (2.0 * T);
        if (want < least)
            want = least;
        double got = 0.0;
        while (x < len && (got == 0.0 || got + weight(x) <= want)) {
            got += weight(x);
            x++;
        }
        left -= got;
        p[++np] = x;
    }
    return np;
}

// The shares of a pass's work in the threads' own blocks (chains, tiles);
// the smallest piece of the chains' shared rest, a (kPieces x threads)-th
// of their work, and of the tiles', kQuad tiles; the length of one region
// of a pass; a thread's copy of the masses is rounded up to whole cache
// lines of kLineDoubles.
const double kOwnShare = 0.8;
const double kOwnTileShare = 0.9;
const double kPieces = 16.0;
const double kQuad = 4.0;
// The 1/P_i are fetched ahead into each thread's cache when there are at
// most this many (256 kB).
const int kPrefetchSlots = 32768;
const double kWindowSeconds = 1e-3;
const std::size_t kLineDoubles = 8;

// The blocks and pieces of a pass's work for the threads of one region.
// The weights: a unit of chains, its chains' additions and stops
// (chains::cost); a tile, its entries.  A piece of tiles has at least
// kQuad tiles' weight, so that the AVX-512 kernel runs four tiles side by
// side in it (with fewer, each addition waits for the one before).
struct team_split {
    const em_plan& pl;
    scratch<int> chain_split, tile_split, chain_pieces, tile_pieces;
    int chain_np = 0, tile_np = 0;
    int made_for = 0;   // the team the blocks are made for (0: none)
    double chain_total = 0.0, tile_total = 0.0;

    explicit team_split(const em_plan& p) : pl(p) {}
    double unit_cost(int x) const { return pl.ch.units[x].cost; }
    double tile_cost(int x) const
    {
        return static_cast<double>(pl.tl.off[x + 1] - pl.tl.off[x]) + 8.0;
    }

    // Room for teams of up to T threads.
    bool reserve(int T)
    {
        const std::size_t T1 = static_cast<std::size_t>(T) + 1,
                          nc1 = static_cast<std::size_t>(pl.ch.nunits) + 1,
                          nt1 = static_cast<std::size_t>(pl.tl.ntiles) + 1;
        if (!chain_split.reserve(T1, T1) || !tile_split.reserve(T1, T1) ||
            !chain_pieces.reserve(nc1, nc1) || !tile_pieces.reserve(nt1, nt1))
            return false;
        for (int x = 0; x < pl.ch.nunits; x++)
            chain_total += unit_cost(x);
        for (int x = 0; x < pl.tl.ntiles; x++)
            tile_total += tile_cost(x);
        return true;
    }

    // Each thread has a block of chains and a block of tiles of its own, of
    // about equal cost, covering the first four fifths of the chains' work
    // and nine tenths of the tiles'; the rest is handed out in pieces, in
    // order, to whichever thread asks next, large ones first and small ones
    // last (cut_pieces).  The threads of a shared machine do not all run at
    // the same speed, and a chain's cost depends on its stops and
    // neighbours as much as on its length.  Chains come long first (small
    // first candidate), so the shared rest is short chains.  Which thread
    // sums a chain or a tile changes no bit.
    void make(int TT)
    {
        const int nc = pl.ch.nunits, ntl = pl.tl.ntiles;
        auto uc = [this](int x) { return unit_cost(x); };
        auto tc = [this](int x) { return tile_cost(x); };
        split_by_weight(nc, TT, kOwnShare, uc, chain_split.get());
        split_by_weight(ntl, TT, kOwnTileShare, tc, tile_split.get());
        const double least = 1.0 / (kPieces * TT);
        chain_np = cut_pieces(chain_split[TT], nc, TT, least * chain_total, uc, chain_pieces.get());
        tile_np = cut_pieces(tile_split[TT], ntl, TT, kQuad * tile_total / ntl, tc,
                             tile_pieces.get());
        made_for = TT;
    }
};

// What the threads of one region share.  The two claim counters and the
// calling thread's two decisions (stop, end of the window) each have a
// cache line of their own, as has the calling thread's count of updates
// (team_pass::updates_), written once, when it leaves the region: a line
// that all threads claim from, or that one writes at every update, would
// otherwise take with it what the others read at every update.
struct alignas(64) claim_line {
    std::atomic<int> at;
};
struct alignas(64) verdict_line {
    bool quit, leave;
};
struct region_shared {
    claim_line chain_at{{0}}, tile_at{{0}};
    verdict_line verdict{false, false};
    double t_start;
};

// The pass on the team: a sequence of regions of about kWindowSeconds
// each, so that the team may shrink or grow between them (team.h); a
// region with fewer threads than the blocks were made for does nothing,
// and the blocks are made again for the team there is.  On one thread the
// updates run for a window at a time, between which the team may have
// grown back.
class team_pass {
public:
    team_pass(const Coverage& cv, double* w, const em_scratch& s, long cap, double thr,
              const fold_context& fc, const em_plan* pl)
        : cv_(cv), w_(w), s_(s), cap_(cap), thr_(thr), fc_(fc), pl_(pl)
    {
    }

    long run(int T)
    {
        // A pass that starts on the team may go on with fewer threads and
        // take them back (team.h), up to the call's count: the blocks have
        // room for that many.
        if (T > 1 && fc_.threads > T)
            T = fc_.threads;
        // Without the plan or room for the blocks, one thread: the same bits.
        if (T <= 1 || pl_ == nullptr)
            return updates_alone(cv_, w_, s_, pl_, 0, cap_, thr_, fc_, 0.0, finished_);
        team_split split(*pl_);
        if (!split.reserve(T) || !reserve_copies(T))
            return updates_alone(cv_, w_, s_, pl_, 0, cap_, thr_, fc_, 0.0, finished_);
        split_ = &split;
        while (updates_ < cap_ && !finished_) {
            int TT = fc_.now();
            if (TT > T)
                TT = T;
            if (TT <= 1) {
                updates_ = updates_alone(cv_, w_, s_, pl_, updates_, cap_, thr_, fc_,
                                         kWindowSeconds, finished_);
                continue;
            }
            if (TT != split.made_for)
                split.make(TT);
            region(TT);
        }
        return updates_;
    }

private:
    // Threads 1 .. T-1 each keep a copy of the masses (thread 0 works on w
    // itself): (T - 1) x count doubles, rounded up to cache lines.
    bool reserve_copies(int T)
    {
        stride_ = (static_cast<std::size_t>(cv_.count) + kLineDoubles - 1) / kLineDoubles *
                  kLineDoubles;
        const std::size_t copies = static_cast<std::size_t>(T - 1) * stride_;
        return copies_.reserve(copies, copies);
    }

    // One region of TT threads.
    void region(int TT)
    {
        region_shared r;
        r.t_start = team_clock();
        fc_.run(TT, [&](const int t, const int nt) {
            if (nt == TT)
                thread_updates(t, nt, r);
        }, worker_team::kEmPass);
    }

    // Thread t's updates in a region of nt threads.  Two barriers an
    // update: after the P_i, after the u_k.  Then every thread sums S over
    // all u_k in increasing k and makes all the new masses and their
    // largest change itself, into its own copy of the masses: the same bits
    // on every thread, so that every thread leaves at the same update, and
    // no thread writes masses that another still reads.  The calling
    // thread's stop check and the end of the window are decided between
    // the two barriers and read after the second; the next write of them
    // comes after the next update's first barrier, which every thread
    // reaches only once it has read them.
    void thread_updates(int t, int nt, region_shared& r)
    {
        const team_split& sp = *split_;
        const int count = cv_.count;
        double* const wt =
            t == 0 ? w_ : copies_.get() + static_cast<std::size_t>(t - 1) * stride_;
        // w is the calling thread's, which writes it only after this
        // region's first update's second barrier.
        if (t > 0)
            std::memcpy(wt, w_, static_cast<std::size_t>(count) * sizeof(double));
        long done = cap_;
        bool converged = false;
        for (long it = updates_; it < cap_; it++) {
            work_source chain_src(sp.chain_split[t], sp.chain_split[t + 1], &r.chain_at.at,
                                  sp.chain_pieces.get(), sp.chain_np);
            chain_sums(pl_->ch, wt, s_.inv, pl_->wide, chain_src);
            fc_.barrier(t, nt);
            if (t == 0) {
                r.chain_at.at.store(0, std::memory_order_relaxed);
                fc_.progress().tick();
                r.verdict.quit = fc_.poll();
                r.verdict.leave = team_clock() - r.t_start > kWindowSeconds;
            }
            prefetch_inv();
            work_source tile_src(sp.tile_split[t], sp.tile_split[t + 1], &r.tile_at.at,
                                 sp.tile_pieces.get(), sp.tile_np);
            for (int b, e; tile_src.next(b, e);)
                accumulate(cv_, pl_->tl, s_.inv, wt, s_.u, b, e, pl_->wide);
            fc_.barrier(t, nt);
            if (t == 0)
                r.tile_at.at.store(0, std::memory_order_relaxed);
            const double change = renormalise(wt, s_.u, total(s_.u, count), count);
            const bool quit = r.verdict.quit;
            if (change < thr_ || quit || r.verdict.leave) {
                done = it + 1;
                converged = change < thr_ || quit;
                break;
            }
        }
        // Every thread reads `updates_` before its first barrier of the
        // region, and the calling thread writes it only here.
        if (t == 0) {
            updates_ = done;
            finished_ = converged;
        }
    }

    // The 1/P_i that the tiles read come from every thread's chains, in no
    // order that the hardware would foresee: asking for all of them at once
    // lets their transfers from the other threads' caches overlap.
    void prefetch_inv() const
    {
        if (cv_.n > kPrefetchSlots)
            return;
        for (int q = 0; q < cv_.n; q += 8)
            __builtin_prefetch(s_.inv + q);
    }

    const Coverage& cv_;
    double* const w_;
    const em_scratch& s_;
    const long cap_;
    const double thr_;
    const fold_context& fc_;
    const em_plan* const pl_;
    team_split* split_ = nullptr;
    scratch<double> copies_;
    std::size_t stride_ = 0;
    long updates_ = 0;
    bool finished_ = false;   // converged or stopped
};

} // namespace

long pass_team(const Coverage& cv, double* w, const em_scratch& s, long cap, double thr,
               const fold_context& fc, int T, const em_plan* pl)
{
    return team_pass(cv, w, s, cap, thr, fc, pl).run(T);
}

} // namespace em
} // namespace tb
} // namespace qorlab
