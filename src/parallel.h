// parallel.h -- threads and user interrupts for the long-running folds.
//
// Threads.  A fold over independent elements (one probability per
// observation, one accumulator per candidate, one row of a Hessian, one
// query point) may be split across threads as long as every element
// receives exactly the operations, in exactly the order, that the
// sequential loop gives it.  The results are then bit-identical for every
// thread count.  Terms that meet in one sum (a log-likelihood total) are
// added on one thread in element order; a maximum, whose value does not
// depend on the order in which it is taken, may be taken per thread and
// then over the threads.  The threads are the library's own
// (team.h): a registered routine makes one team for its call, of at most
// default_thread_count() threads; the plain functions take the count as a
// setting, so that the native tests can run them with any count.
//
// Interrupts.  The core knows nothing of R.  A registered routine that may
// run for long hands its core a stop_check bound to the host's poll
// function; the core calls poll() from the calling thread (never from a
// worker: R is single-threaded) at its natural checkpoints, and every thread
// reads stopped() to leave its loop.  A stopped core releases everything it
// took and returns; only then, with nothing of C++ left on the stack, does
// the registered routine tell the host (host_raise_interrupt).
//
// Progress.  The same poll carries the call's progress record (progress.h)
// to the host's progress hook, on the calling thread: at the first poll of
// each stage and then with the interrupt check; once more, as the last
// report, when the check goes out of scope (the call ends, stopped or not).
#ifndef QORLAB_PARALLEL_H
#define QORLAB_PARALLEL_H

#include "fp_env.h"
#include "progress.h"
#include "team.h"

#include <atomic>
#include <chrono>

namespace qorlab {

// The processors a process may use: the facts of its host that bound
// every team (each 0 where the system does not tell).
struct thread_facts {
    int processors = 1;   // online processors
    int mask = 0;         // processors of the process's affinity mask
    int quota = 0;        // a cgroup's CPU quota in processors, rounded up
};

// The processors in the calling thread's affinity mask (sched_getaffinity;
// 0 where there is none to read).
int affinity_processors();
// The CPU quota of the process's cgroups, in processors rounded up (at
// least 1), the smallest over the cgroup and its ancestors and over the
// hierarchies; 0 when there is none.  `self_cgroup` is the process's list
// of cgroups (/proc/self/cgroup: "0::/path" for cgroup v2, "4:cpu,cpuacct:
// /path" for v1) and `root` the mount point of the hierarchies
// (/sys/fs/cgroup; v2's cpu.max under root or root/unified, v1's
// cpu.cfs_quota_us / cpu.cfs_period_us under root/<controllers> or
// root/cpu).  Both are parameters so that the tests can give a tree of
// their own.
int cgroup_processors(const char* self_cgroup, const char* root);
// This process's facts, read now.
thread_facts host_thread_facts();
// The allowance: the fewest of the online processors, the mask and the
// quota (at least 1).
int thread_allowance(const thread_facts& facts);

// Threads for the parallel folds of a registered routine, from the
// allowance and the environment as it is at the call:
//   - QORLAB_THREADS when it is set: a positive count, 0 for the whole
//     allowance, or "P%" for P percent of it (at least 1); in an R session
//     the package's R code decides the count (R/threads.R) and hands it
//     over in this variable;
//   - otherwise half the allowance (at least 1), lowered by
//     OMP_NUM_THREADS (its first entry) when that is a positive number;
//   - never more than the allowance, nor than OMP_THREAD_LIMIT when it is
//     a positive number, nor than 2 when _R_CHECK_LIMIT_CORES_ is set (as
//     R CMD check --as-cran does);
//   - 1 in a process forked from the one that loaded the library (the
//     workers of parallel::mclapply), and in a build without threads.
int thread_count_for(const thread_facts& facts);
// thread_count_for(host_thread_facts()).
int default_thread_count();

// Threads actually usable: `wanted` clamped to [1, what the build
// supports], and to OMP_THREAD_LIMIT, which caps every team.
int usable_threads(int wanted);

// Cooperative stop request.  poll() asks the host at most every 0.1 s
// (reading the clock costs ~20 ns, so it may be called once per pass or per
// pivot); once the host said yes, stopped() stays true.  With a progress
// hook, poll() also reports the record: when the stage has changed since
// the last report, and whenever it asks the host.
class stop_check {
public:
    typedef bool (*poll_fn)();   // true: the user asked to stop
    typedef void (*report_fn)(progress_record&, bool last);

    explicit stop_check(poll_fn host = nullptr, report_fn hook = nullptr)
        : host_(host), report_(hook), start_(clock::now()), next_(start_ + interval()) {}
    stop_check(const stop_check&) = delete;
    stop_check& operator=(const stop_check&) = delete;
    ~stop_check()
    {
        if (report_ != nullptr) tell(clock::now(), true);
    }

    // Calling thread only.
    bool poll()
    {
        if (stopped()) return true;
        if (host_ == nullptr && report_ == nullptr) return false;
        const clock::time_point now = clock::now();
        const bool due = !(now < next_);
        if (!due && record_.what == told_) return false;
        if (due) {
            next_ = now + interval();
            if (host_ != nullptr && host_()) flag_.store(true, std::memory_order_relaxed);
        }
        if (report_ != nullptr) tell(now, false);
        return stopped();
    }
    // Any thread.
    bool stopped() const { return flag_.load(std::memory_order_relaxed); }
    // Makes the check stop at once (tests, and callers that give up).
    void request() { flag_.store(true, std::memory_order_relaxed); }
    // The call's progress: calling thread only.
    progress_record& record() { return record_; }

private:
    typedef std::chrono::steady_clock clock;
    static clock::duration interval()
    {
        return std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(100));
    }
    void tell(clock::time_point now, bool last)
    {
        told_ = record_.what;
        record_.seconds = std::chrono::duration<double>(now - start_).count();
        report_(record_, last);
    }

    poll_fn host_;
    report_fn report_;
    clock::time_point start_;
    clock::time_point next_;
    std::atomic<bool> flag_{false};
    progress_record record_;
    stage told_ = stage::none;
};

// The settings every long-running core function takes.
struct run_control {
    int threads = 1;                  // threads for the parallel folds
    stop_check* stop = nullptr;       // null: never stops
    worker_team* workers = nullptr;   // the call's team; null: each core makes its own

    bool poll() const { return stop != nullptr && stop->poll(); }
    bool stopped() const { return stop != nullptr && stop->stopped(); }
    // The call's progress record (progress.h); without a stop check the
    // notes go nowhere.  Calling thread only.
    progress_note progress() const
    {
        return progress_note(stop != nullptr ? &stop->record() : nullptr);
    }
};

// The host side, defined next to the registration with R (init.cpp) and by
// the native test and fuzz builds for themselves:
//   host_interrupt_pending  true when the user has asked to interrupt; it
//                           must not unwind the stack (it only looks);
//   host_raise_interrupt    hands the pending interrupt to the host (in R,
//                           the ordinary interrupt condition).  Called by a
//                           registered routine after its core returned, with
//                           no C++ object alive; it may not return.
//   host_progress           the progress hook (stop_check::report_fn): shows
//                           what the call is doing; `last` when it ends.  It
//                           must not unwind the stack either.
bool host_interrupt_pending();
void host_raise_interrupt();
void host_progress(progress_record& record, bool last);

// The body of a registered routine that may run for long: `core` receives
// the default thread count, a team of at most that many threads (started
// only when a fold asks for them) and a stop check on the host.  When the user
// interrupts, the core stops and returns, its scratch released, the check
// goes out of scope, and only then is the interrupt handed to the host.
template <class Core>
inline void run_interruptible(Core&& core)
{
    bool stopped;
    {
        stop_check stop(&host_interrupt_pending, &host_progress);
        run_control ctl;
        ctl.threads = default_thread_count();
        ctl.stop = &stop;
        worker_team workers(ctl.threads);
        ctl.workers = &workers;
        core(static_cast<const run_control&>(ctl));
        stopped = stop.stopped();
    }
    if (stopped)
        host_raise_interrupt();
}

} // namespace qorlab

#endif
