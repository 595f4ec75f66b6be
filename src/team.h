// team.h -- the library's own team of threads: every parallel fold of the
// library runs on it.
//
// A worker_team belongs to one call of a registered routine (run_control
// carries it; a core called without one makes its own).  Its threads are
// a crew (team_crew): the process keeps one crew whose workers outlive the
// calls, parked between them (team.cpp, "the pool"); a team borrows it at
// its first region of more than one thread and gives it back when it goes
// out of scope.  A team that finds the pool lent to another team (two
// calls at once on different threads of a program, as the native tests
// make them) makes a crew of its own, joined when the team goes.  A crew
// starts workers only when a region asks for more than it has, and only as
// many as that region wants; a thread that cannot be started (no memory
// for its stack, a process limit) is not an error: the team goes on with
// the threads it has, down to the calling thread alone, and every result
// is the same, since no fold's bits depend on the number of threads.
//
// Regions.  run(T, body) runs body(t, nt) on the calling thread (t = 0) and
// nt - 1 workers (t = 1 .. nt-1), nt <= T, and returns when every one has
// returned.  Inside a region the threads meet through barrier(t) and
// wait(t, ready) / notify(); work is split either into chunks claimed from
// an atomic counter (claim_chunks: a thread that is not running delays
// only the chunk it holds) or, where a thread keeps its data in its cache
// from one step to the next, by thread number.  Every per-thread scratch
// of a fold is sized for the T it passes: no region has more threads.
//
// Waits spin for a while (inside a region half the thread's work since
// its last wait, within kSpinSeconds .. kLongestSpinSeconds;
// kIdleSpinSeconds between regions) and then block (a futex on Linux), so
// that a thread that waits for one that the system has taken off its
// processor gives its own processor away.
//
// Adaptation (the one rule; judge() applies it, threads() starts the
// retries on one thread, run() takes the first look at the machine).
// The team never takes more threads than the processors that the rest of
// the machine leaves free: at its first region of more than one thread,
// and again whenever the rule below would give it more threads, it counts
// the threads that the system has ready to run (Linux: /proc/loadavg),
// less its own that are awake (the calling thread and the workers not
// blocked), and takes at most the processors left over (at least 1; on a
// system that does not tell, no limit).  A team held below its most by
// that count tries again after the hold, like a team shrunk by its waits.
// Every thread of a region measures the time it
// spends in waits (barriers, waits for another thread's result, the
// caller's wait for the workers at the end) and the rest of its time in
// the region (its work).  Once the regions since the last decision last
// kEpochSeconds together (each from its start to its end on the calling
// thread, however many threads it had), they are judged together, with nt
// the largest team among them and
// busy = nt x work / (wait + work), the threads busy on average:
//   - the first epoch of a whole team just grown from g threads: the
//     growth holds when busy >= 1.25 g (the team does a quarter more than
//     before); else the team goes back to g and the hold doubles;
//   - waits longer than work (busy < nt / 2): the call goes on with half
//     the threads (nt / 2, at least 1), and tries more again only after
//     the hold;
//   - waits below a third of the work (busy > 3 nt / 4) in regions of the
//     whole present team, once the hold is over: twice the threads, at
//     most the team's most;
//   - on one thread there is nothing to judge: when the hold is over the
//     call tries two threads, if a second processor is free.
// A growth never goes past the processors found free at that moment; with
// none to spare it waits for the next hold.
// The hold is kHoldSeconds; every growth that does not hold doubles it
// (up to kLongestHoldSeconds), one that holds sets it back.
// On a busy machine a team waits for its members' turns on the
// processors, and one thread then loses nothing; when the machine frees
// up, the call takes its threads back.  The result is the same for every
// count, since no fold's bits depend on it.  A long fold (an EM pass) runs
// as a sequence of regions so that the rule is applied within it.  Judging
// an epoch of several of the system's time slices rather than each region
// keeps one slow wake-up of an idle worker, or one thread that the system
// takes off its processor for a slice (a kernel thread, another process
// passing by, the host of a virtual machine), from shrinking the team on
// an idle machine: an epoch measured in the team's time would last
// kEpochSeconds / nt, shorter than one slice on a large team, and one
// slice's wait of the other nt - 1 threads would outweigh its work.  On a
// busy machine the waits come in every slice and still outweigh the work.
// A region that wakes
// sleeping workers (the team's first, one larger than the one before) is
// left out of the epochs, since it waits for their wake-ups.
//
// Invariants (who writes what, and which atomic publishes it; the fields
// are the crew's):
//   - go: written by the team's calling thread only, (generation << 32) |
//     nt, with release after owner / job_fn / job_ctx / done / slots are
//     set; a worker that reads a new generation with acquire and whose
//     number is below nt runs the job, so it sees them.  A worker not
//     taking part reads nothing else.  The generation runs on from one
//     team that borrows the pool to the next.
//   - done: reset (relaxed) by the caller before go is published; each
//     worker of the region adds 1 (release) after its last write of the
//     region, its slot included; the caller reads it with acquire, so after
//     run() returns the region's writes are visible to the caller.
//   - join (elastic regions, marked in go): set by the caller to the
//     generation before go is published; a worker joins by a CAS that adds
//     1 while the generation is its own and kClosed is not set, and only
//     then touches the job; the caller, done with its own part, sets
//     kClosed (fetch_or, acq_rel) and waits for done to reach the number
//     that joined.  A worker that comes later does nothing.
//   - arrive / phase: the barrier.  A thread reads phase (acquire), then
//     adds to arrive (acq_rel); the last one resets arrive (relaxed) and
//     advances phase (release); the others wait for the change (acquire).
//   - event counts (main, recruit): a waiter about to block adds 1 to
//     sleepers, makes a seq_cst fence, reads seq (acquire) and tests its
//     condition once more; it sleeps only while seq still has that value
//     (a futex on Linux, else a condition variable).  notify() makes a
//     seq_cst fence after the caller's own store and, only when sleepers
//     is not 0, advances seq (release) and wakes the sleepers.  A worker
//     that a region leaves out waits on recruit for a region that wants
//     it; the caller wakes recruit only for a region larger than the one
//     before it (the first region that wants such a worker is one), so
//     the workers a shrunk team no longer uses sleep on.  By the two fences
//     either the notifier sees the sleeper or the sleeper sees the new
//     condition, so a wake-up is never lost; a notify without sleepers
//     costs a fence and a load.
//   - threads, slots, cap, started: written by the calling thread of the
//     team that holds the crew, between regions only (workers read slots
//     inside a region, after go); the pool's crew is held by one team at
//     a time (busy: taken by a CAS with acquire, given back with release).
//   - the team's adaptation state (active_, the epoch sums, the hold):
//     the calling thread only.
//   - slots[t]: written by thread t only, during a region; read by the
//     caller after the region (through done).
//   - pid: the process whose threads the crew's are.  In a process forked
//     from it the workers do not exist: the pool's crew is then set aside
//     (never joined, never used) and a new one made; a team's own crew is
//     left alone.
#ifndef QORLAB_TEAM_H
#define QORLAB_TEAM_H

#include "fp_env.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#if !defined(QORLAB_NO_THREADS) && !defined(__linux__)
#include <condition_variable>
#include <mutex>
#endif

namespace qorlab {

// Threads for a fold of `work` element operations: 1 below two `grain`s
// of them (waking a team and moving its data between cores costs more
// than a small fold saves), else all `threads`.
inline int threads_for_work(int threads, double work, double grain)
{
    return work / grain < 2.0 ? 1 : threads;
}

// The processors online (at least 1).
int online_processors();

// Seconds on a monotonic clock.
inline double team_clock()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class worker_team;

// The threads of a team and the atomics through which they meet (the
// invariants above).  Internal to team.cpp and to worker_team's templates.
struct team_crew {
    // An event count.
    struct event {
        std::atomic<unsigned> seq{0};
        std::atomic<int> sleepers{0};
    };
    struct slot_t {
        double wait, work;
        double since;   // when the thread last began to work: the region's start, or a wait's end
        char pad[40];   // one cache line per thread
    };
    // The words go and join share one layout: the generation in the upper
    // 32 bits, a flag in bit 31 and a thread count in bits 0 to 30.  In go
    // the flag marks an elastic region and the count is the region's
    // threads; in an elastic region's join it is set once the caller is
    // done, and the count is the number of workers that joined.
    static constexpr std::uint64_t kFlag = std::uint64_t(1) << 31;
    static constexpr std::uint64_t kElastic = kFlag;   // in go
    static constexpr std::uint64_t kClosed = kFlag;    // in join
    static constexpr std::uint64_t kCountMask = kFlag - 1;
    static int count_of(std::uint64_t word) { return static_cast<int>(word & kCountMask); }

    int cap = 1;               // room in threads and slots, the caller's slot included
    int started = 0;           // workers running (ids 1 .. started)
    void* threads = nullptr;   // std::thread[cap - 1]
    slot_t* slots = nullptr;   // cap
    long pid = 0;              // the process that runs the workers
    std::atomic<bool> busy{false};   // the pool's crew: held by a team
    team_crew* parent = nullptr;     // the pool: the crew set aside by a fork

    const worker_team* owner = nullptr;   // the team of the present region
    void (*job_fn)(void*, int, int) = nullptr;
    void* job_ctx = nullptr;
    std::atomic<std::uint64_t> go{0};
    std::atomic<int> done{0};
    std::atomic<std::uint64_t> join{0};
    std::atomic<int> arrive{0};
    std::atomic<unsigned> phase{0};
    std::atomic<bool> quit{false};
    // main: the waits of a region and of the workers it wants; recruit:
    // workers that the last region they saw left out (a smaller team),
    // woken only by a region larger than the one before (last_nt).
    event main, recruit;
    int last_nt = 0;
#if !defined(QORLAB_NO_THREADS) && !defined(__linux__)
    std::mutex mutex;
    std::condition_variable cond;
#endif

    team_crew() = default;
    ~team_crew();   // joins the workers (the caller makes sure they exist here)
    team_crew(const team_crew&) = delete;
    team_crew& operator=(const team_crew&) = delete;

    // Workers started until `want` threads run, the caller's included (at
    // most `limit` workers, -1: no limit); returns the threads that run.
    int grow(int want, int limit);
    // Wakes the sleepers of ev, if any; call after the store that makes
    // their condition true.
    void notify(event& ev)
    {
#ifndef QORLAB_NO_THREADS
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (ev.sleepers.load(std::memory_order_relaxed) > 0)
            wake_all(ev);
#else
        (void)ev;
#endif
    }
    // Spins until ready() for about `seconds`, then blocks until it holds
    // (an event count: the sleeper reads seq after announcing itself and
    // checks ready() once more; notify() advances seq before it wakes, so
    // a sleep that would miss the change does not begin).
    template <class Ready>
    void await(Ready& ready, double seconds, event& ev)
    {
        const double t0 = team_clock();
        for (unsigned k = 1;; k++) {
            cpu_relax();
            if (ready())
                return;
            if ((k & 63u) == 0 && team_clock() - t0 > seconds)
                break;
        }
#ifndef QORLAB_NO_THREADS
        for (;;) {
            ev.sleepers.fetch_add(1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const unsigned seen = ev.seq.load(std::memory_order_acquire);
            const bool done_now = ready();
            if (!done_now)
                sleep_on(ev, seen);
            ev.sleepers.fetch_sub(1, std::memory_order_relaxed);
            if (done_now || ready())
                return;
        }
#else
        (void)ev;
#endif
    }

private:
    void worker(int id, std::uint64_t seen);
    void stop();                               // ends and joins the workers
    void sleep_on(event& ev, unsigned seen);   // until ev.seq moves on from `seen`
    void wake_all(event& ev);                  // advances ev.seq and wakes its sleepers
};

class worker_team {
public:
    // How long a wait spins before it blocks: inside a region, kSpinShare
    // of the work the thread did since its last wait, but at least
    // kSpinSeconds and at most kLongestSpinSeconds; and for a worker
    // between regions.  A thread that blocks is woken by a system call and
    // gets its processor back only after the system's wake-up latency
    // (on a virtual machine that lets an idle processor halt, often longer
    // than a short spin); the threads then wait for it at the next meeting,
    // longer than they spin, and block in turn, so a fixed short spin
    // beside phases of a millisecond turns their small imbalances into
    // wake-ups at every meeting.  Spinning for a share of the phase keeps
    // a team of long phases awake; a thread that waits longer (for one
    // that the system has taken off its processor) still blocks.
    static constexpr double kSpinSeconds = 50e-6;
    static constexpr double kSpinShare = 0.5;
    static constexpr double kLongestSpinSeconds = 1e-3;
    static constexpr double kIdleSpinSeconds = 200e-6;
    // The time in regions (on the calling thread's clock) over which the
    // adaptation judges waiting against working.
    static constexpr double kEpochSeconds = 10e-3;
    // The adaptation's hold before it tries more threads again, first and
    // longest.
    static constexpr double kHoldSeconds = 50e-3;
    static constexpr double kLongestHoldSeconds = 1.6;

    // A team of at most `most` threads, the calling thread included
    // (clamped to at least 1; 1 in a build without threads).  Takes no
    // thread and no memory yet.
    explicit worker_team(int most);
    ~worker_team();
    worker_team(const worker_team&) = delete;
    worker_team& operator=(const worker_team&) = delete;

    // The threads a fold may use now: `most`, as the adaptation leaves it,
    // and never more than could be started.  Calling thread only, outside
    // regions (it may start a retry on more threads).
    int threads()
    {
        if (active_ == 1 && most_ > 1 && adapt_ && retry_at_ > 0.0 &&
            team_clock() >= retry_at_)
            retry_on_two();
        return active_;
    }

    // Adaptation on (the default) or off (tests that must exercise a team
    // of a given size).
    void set_adapt(bool on) { adapt_ = on; }
    // Test hook: thread `t` sleeps `seconds` at the start of every region
    // it joins and before every barrier and wait.
    void delay_for_tests(int t, double seconds)
    {
        delay_thread_ = t;
        delay_seconds_ = seconds;
    }
    // The test hook's sleep for thread t (as above) where a fold holds a
    // piece of work that no other thread may take meanwhile, as a thread
    // that the system takes off its processor would hold it.
    void pause_for_tests(int t) const { delay(t); }
    // Test hook: at most `n` workers can be started (as if the system
    // refused the rest); the team then uses a crew of its own.
    void limit_starts_for_tests(int n) { start_limit_ = n; }
    // Test hook: the machine's spare processors as the team counts them,
    // fixed at `n` (-1: counted from the system, the default).
    void spare_for_tests(int n) { spare_for_tests_ = n; }
    // Test hook: the adaptation's judgement of an epoch whose threads
    // waited `wait` and worked `work` seconds in regions of at most `nt`.
    void judge_for_tests(double wait, double work, int nt) { judge(wait, work, nt); }

    // What a region computes, for the totals below (benchmarks).
    enum kind { kFold = 0, kEmPass = 1, kElimination = 2, kQuery = 3, kKinds = 4 };
    // Totals over the regions so far (of one kind, or all): seconds the
    // threads waited and worked, and the regions run on more than one
    // thread.
    double waited(int k = -1) const { return total(waited_, k); }
    double worked(int k = -1) const { return total(worked_, k); }
    long regions() const { return regions_; }
    // The fewest and the most threads of the regions so far (0 before the
    // first region of more than one thread), and how often the adaptation
    // gave the team more threads.
    int fewest() const { return fewest_; }
    int largest() const { return largest_; }
    long growths() const { return growths_; }

    // Runs body(t, nt) on nt <= T threads (see the file comment); returns nt.
    template <class Body>
    int run(int T, Body&& body, int k = kFold)
    {
        return run_erased(T, false, k, thunk<Body>, erase(body));
    }
    // Runs body(t, nt) on the calling thread and on those of up to T - 1
    // workers that join before it is done (t: 0, then 1, 2, ... in the
    // order they join; nt = T bounds them): for folds whose work is
    // claimed in chunks, with no barrier, so that a worker that is slow
    // to wake is not waited for.  Returns the threads that took part.
    template <class Body>
    int run_elastic(int T, Body&& body, int k = kFold)
    {
        return run_erased(T, true, k, thunk<Body>, erase(body));
    }

    // Inside a region: waits until ready() (spinning, then blocking).
    template <class Ready>
    void wait(int t, Ready ready)
    {
        delay(t);
        wait_ready(t, ready);
    }
    // Wakes the threads blocked in wait(); call after the store that makes
    // their condition true.
    void notify()
    {
        if (c_ != nullptr) c_->notify(c_->main);
    }
    // Inside a region of nt threads: returns once all nt have arrived.
    void barrier(int t, int nt);

private:
    friend struct team_crew;

    // wait() without the test hook's delay; the time goes to t's slot.
    template <class Ready>
    void wait_ready(int t, Ready& ready)
    {
        if (ready())
            return;
        if (c_ == nullptr) {   // a region of one thread: nothing to wait for
            while (!ready()) cpu_relax();
            return;
        }
        team_crew::slot_t& slot = c_->slots[t];
        const double t0 = team_clock();
        double spin = kSpinShare * (t0 - slot.since);
        spin = spin < kSpinSeconds          ? kSpinSeconds
               : spin > kLongestSpinSeconds ? kLongestSpinSeconds
                                            : spin;
        c_->await(ready, spin, c_->main);
        slot.since = team_clock();
        slot.wait += slot.since - t0;
    }

    template <class Body>
    static void thunk(void* ctx, int t, int nt)
    {
        (*static_cast<typename std::remove_reference<Body>::type*>(ctx))(t, nt);
    }
    template <class Body>
    static void* erase(Body& body)
    {
        return const_cast<void*>(static_cast<const void*>(&body));
    }
    int run_erased(int T, bool elastic, int k, void (*fn)(void*, int, int), void* ctx);
    static double total(const double* v, int k)
    {
        if (k >= 0) return v[k];
        double s = 0.0;
        for (int j = 0; j < kKinds; j++) s += v[j];
        return s;
    }
    int start_workers(int want);   // threads now running, caller included
    void delay(int t) const;
    void finish_region(int nt, int k, bool woke);
    void judge(double wait, double work, int nt);   // the adaptation rule
    void retry_on_two();                             // one thread, after the hold
    // The processors the rest of the machine leaves to this team now: the
    // online processors less the threads ready to run that are not its own
    // (at least 1; a large number where the system does not tell).
    int spare_processors() const;

    int most_;
    int active_;
    bool adapt_ = true;
    bool failed_ = false;   // a start failed: no further tries in this call
    bool looked_ = false;   // the first look at the machine's spare processors is taken
    int spare_for_tests_ = -1;
    int start_limit_ = -1;
    int delay_thread_ = -1;
    double delay_seconds_ = 0.0;
    double waited_[kKinds] = {}, worked_[kKinds] = {};
    long regions_ = 0;
    int fewest_ = 0, largest_ = 0;
    long growths_ = 0;
    // The adaptation: the epoch so far, the hold and when it ends (0: no
    // hold), and the threads before a growth not yet judged (0: none).
    double epoch_wait_ = 0.0, epoch_work_ = 0.0, epoch_span_ = 0.0;
    int epoch_nt_ = 0;
    double hold_ = kHoldSeconds, retry_at_ = 0.0;
    int grown_from_ = 0;

    team_crew* c_ = nullptr;   // the crew, taken at the first start
    bool own_ = false;         // c_ is the team's own, else the pool's
};

// Hands out [0, len) in chunks of `chunk` elements from `next` (which
// starts at 0): body(a, b) for each chunk a thread claims.  Which thread
// computes a chunk changes no bit of an element-wise body.
template <class Body>
inline void claim_chunks(std::atomic<int>& next, int len, int chunk, Body&& body)
{
    for (;;) {
        const int a = next.fetch_add(chunk, std::memory_order_relaxed);
        if (a >= len)
            return;
        body(a, len - a < chunk ? len : a + chunk);
    }
}

// The team of a call: the one the caller gave, else one of its own with
// `threads` threads at most (adapting or not).
class team_scope {
public:
    team_scope(worker_team* given, int threads, bool adapt = true) : ptr_(given)
    {
        if (ptr_ == nullptr) {
            own_.emplace(threads);
            own_->set_adapt(adapt);
            ptr_ = &*own_;
        }
    }
    worker_team& get() const { return *ptr_; }

private:
    std::optional<worker_team> own_;
    worker_team* ptr_;
};

} // namespace qorlab

#endif
