// team.cpp -- the team of threads of a call, its crews and the pool
// (team.h).
#include "fp_env.h"
#include "team.h"

#include <climits>
#include <cstdlib>
#include <new>

#if !defined(QORLAB_NO_THREADS) || defined(_WIN32)
#include <thread>
#endif
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif
#if !defined(QORLAB_NO_THREADS) && defined(__linux__)
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

namespace qorlab {
namespace {

long process_id()
{
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// The pool: the process's one crew whose workers outlive the calls,
// parked on their event counts between them.  A team takes it when it is
// free (team_crew::busy) and gives it back when it ends; so the workers
// are started once per process, not once per call.  In a process forked
// from the one that started them the workers do not exist: the first team
// that asks there sets that crew aside (kept as `parent`, never joined nor
// freed: its threads' handles name threads of another process) and puts a
// new one in its place.  The object's destructor runs when the library is
// unloaded or the process ends: it joins the workers, so that no thread
// of the library outlives its code.  It is the library's only writable
// object with static storage; it holds threads, never data of a call.
class worker_pool {
public:
    constexpr worker_pool() = default;
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    [[maybe_unused]] team_crew* take();   // the pool's crew, or null when it is lent
    static void give(team_crew* c) { c->busy.store(false, std::memory_order_release); }

private:
    std::atomic<team_crew*> crew_{nullptr};
    std::atomic<bool> closed_{false};   // unloading: no team takes the pool any more
};

team_crew* worker_pool::take()
{
#ifdef QORLAB_NO_THREADS
    return nullptr;
#else
    if (closed_.load(std::memory_order_acquire))
        return nullptr;
    const long me = process_id();
    team_crew* c = crew_.load(std::memory_order_acquire);
    while (c == nullptr || c->pid != me) {
        team_crew* fresh = new (std::nothrow) team_crew;
        if (fresh == nullptr)
            return nullptr;
        fresh->pid = me;
        fresh->parent = c;
        if (crew_.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
            c = fresh;
            break;
        }
        fresh->parent = nullptr;
        delete fresh;   // another thread put one in: c is now that one
    }
    bool lent = false;
    if (!c->busy.compare_exchange_strong(lent, true, std::memory_order_acquire))
        return nullptr;
    return c;
#endif
}

worker_pool::~worker_pool()
{
    closed_.store(true, std::memory_order_release);
    team_crew* c = crew_.load(std::memory_order_acquire);
    if (c == nullptr || c->pid != process_id())
        return;   // a forked process: the workers are not here
    bool lent = false;
    if (!c->busy.compare_exchange_strong(lent, true, std::memory_order_acquire))
        return;   // a call still runs on it (the process is ending under it)
    crew_.store(c->parent, std::memory_order_release);   // what a fork set aside stays reachable
    delete c;
}

worker_pool the_pool;

#if !defined(QORLAB_NO_THREADS) && defined(__linux__)
// The threads that the system has ready to run now, this one included:
// the number before the slash in the fourth field of /proc/loadavg
// ("0.52 0.58 0.59 3/412 12345"); -1 when it cannot be read.
int runnable_threads()
{
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[128];
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0)
        return -1;
    buf[got] = '\0';
    const char* s = buf;
    for (int field = 0; field < 3; field++) {   // past the three averages
        while (*s != '\0' && *s != ' ') s++;
        while (*s == ' ') s++;
    }
    if (!(*s >= '0' && *s <= '9'))
        return -1;
    long v = 0;
    for (; *s >= '0' && *s <= '9' && v < (1L << 30); s++) v = v * 10 + (*s - '0');
    return *s == '/' ? static_cast<int>(v) : -1;
}
#endif

} // namespace

int online_processors()
{
#ifdef _WIN32
    const long n = static_cast<long>(std::thread::hardware_concurrency());
#else
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return n < 1 ? 1 : n > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(n);
}

// --- the crew ----------------------------------------------------------------

team_crew::~team_crew()
{
#ifndef QORLAB_NO_THREADS
    stop();
    std::thread* th = static_cast<std::thread*>(threads);
    if (th != nullptr)
        for (int i = 0; i < cap - 1; i++)
            th[i].~thread();
#endif
    std::free(threads);
    std::free(slots);
}

void team_crew::stop()
{
#ifndef QORLAB_NO_THREADS
    if (started == 0)
        return;
    std::thread* th = static_cast<std::thread*>(threads);
    quit.store(true, std::memory_order_relaxed);
    const std::uint64_t gen = (go.load(std::memory_order_relaxed) >> 32) + 1;
    go.store(gen << 32, std::memory_order_release);
    notify(main);
    notify(recruit);
    for (int i = 0; i < started; i++) {
        try {
            th[i].join();
        } catch (...) {
            th[i].detach();   // not reached: a started worker is joinable
        }
    }
    started = 0;
#endif
}

int team_crew::grow(int want, int limit)
{
#ifdef QORLAB_NO_THREADS
    (void)want;
    (void)limit;
    return 1;
#else
    if (want > cap) {
        // Room for `want`: the running workers' handles move to the new
        // array (no worker reads the array, and none reads slots outside a
        // region, so both may move between regions).
        const std::size_t k = static_cast<std::size_t>(want);
        void* nth = std::malloc((k - 1) * sizeof(std::thread));
        slot_t* nsl = static_cast<slot_t*>(std::calloc(k, sizeof(slot_t)));
        if (nth == nullptr || nsl == nullptr) {
            std::free(nth);
            std::free(nsl);
            return started + 1;
        }
        std::thread* to = static_cast<std::thread*>(nth);
        std::thread* from = static_cast<std::thread*>(threads);
        for (std::size_t i = 0; i + 1 < k; i++)
            new (to + i) std::thread();
        for (int i = 0; i < cap - 1; i++) {
            to[i] = std::move(from[i]);
            from[i].~thread();
        }
        std::free(threads);
        std::free(slots);
        threads = nth;
        slots = nsl;
        cap = want;
    }
    std::thread* th = static_cast<std::thread*>(threads);
    const std::uint64_t seen = go.load(std::memory_order_relaxed) >> 32;
    while (started + 1 < want && (limit < 0 || started < limit)) {
        // std::thread reports a thread the system would not start (EAGAIN:
        // no memory for its stack, a process limit) by an exception.
        try {
            th[started] = std::thread([this, id = started + 1, seen] { worker(id, seen); });
        } catch (...) {
            break;
        }
        started++;
    }
    return started + 1;
#endif
}

void team_crew::worker(int id, std::uint64_t seen)
{
    for (;;) {
        std::uint64_t g = 0;
        auto fresh = [&] {
            g = go.load(std::memory_order_acquire);
            return (g >> 32) != seen;
        };
        await(fresh, worker_team::kIdleSpinSeconds, main);
        // Regions that leave this worker out: it waits for one that wants it.
        while (!quit.load(std::memory_order_relaxed) &&
               id >= count_of(g)) {
            seen = g >> 32;
            auto wanted = [&] {
                g = go.load(std::memory_order_acquire);
                return (g >> 32) != seen &&
                       (quit.load(std::memory_order_relaxed) ||
                        id < count_of(g));
            };
            await(wanted, worker_team::kSpinSeconds, recruit);
        }
        seen = g >> 32;
        if (quit.load(std::memory_order_relaxed))
            return;
        const int nt = count_of(g);
        int t = id;
        if (g & kElastic) {
            std::uint64_t j = join.load(std::memory_order_relaxed);
            bool joined = false;
            while ((j >> 32) == (g >> 32) && (j & kClosed) == 0)
                if (join.compare_exchange_weak(j, j + 1, std::memory_order_acq_rel)) {
                    joined = true;
                    t = count_of(j) + 1;
                    break;
                }
            if (!joined)
                continue;
        }
        owner->delay(t);
        slots[t].wait = 0.0;
        const double t0 = team_clock();
        slots[t].since = t0;
        job_fn(job_ctx, t, nt);
        slots[t].work = team_clock() - t0 - slots[t].wait;
        done.fetch_add(1, std::memory_order_release);
        notify(main);
    }
}

#ifndef QORLAB_NO_THREADS
#ifdef __linux__
// The futex word is the 32-bit value of the event's seq.
void team_crew::sleep_on(event& ev, unsigned seen)
{
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&ev.seq), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void team_crew::wake_all(event& ev)
{
    ev.seq.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&ev.seq), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}
#else
void team_crew::sleep_on(event& ev, unsigned seen)
{
    std::unique_lock<std::mutex> lock(mutex);
    while (ev.seq.load(std::memory_order_acquire) == seen)
        cond.wait(lock);
}

void team_crew::wake_all(event& ev)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ev.seq.fetch_add(1, std::memory_order_release);
    }
    cond.notify_all();
}
#endif
#else
void team_crew::sleep_on(event&, unsigned) {}
void team_crew::wake_all(event&) {}
#endif

// --- the team ----------------------------------------------------------------

#ifdef QORLAB_NO_THREADS
worker_team::worker_team(int) : most_(1), active_(1) {}
#else
worker_team::worker_team(int most) : most_(most < 1 ? 1 : most), active_(most_) {}
#endif

worker_team::~worker_team()
{
    if (c_ == nullptr)
        return;
    if (!own_)
        worker_pool::give(c_);
    else if (c_->pid == process_id())
        delete c_;
    // else: a crew of the process this one was forked from; its workers are
    // not here, so it is left as it is.
}

int worker_team::start_workers(int want)
{
    if (want > most_) want = most_;   // `want` threads, or as many as could be started
#ifdef QORLAB_NO_THREADS
    (void)want;
    return 1;
#else
    if (c_ == nullptr) {
        if (failed_)
            return 1;
        // The pool, unless the test hook limits the starts (the pool's
        // workers may have been started already).
        if (start_limit_ < 0)
            c_ = the_pool.take();
        own_ = c_ == nullptr;
        if (own_) {
            c_ = new (std::nothrow) team_crew;
            if (c_ == nullptr) {
                failed_ = true;
                most_ = active_ = 1;
                return 1;
            }
            c_->pid = process_id();
        }
    }
    if (want <= c_->started + 1)
        return want;
    if (failed_)
        return c_->started + 1;
    const int have = c_->grow(want, start_limit_);
    if (have < want) {
        failed_ = true;
        most_ = have;
        if (active_ > most_) active_ = most_;
        return have;
    }
    return want;
#endif
}

int worker_team::run_erased(int T, bool elastic, int k, void (*fn)(void*, int, int), void* ctx)
{
    const int now = threads();
    int nt = T < now ? T : now;
    if (nt > 1)
        nt = start_workers(nt);
    if (nt > 1 && adapt_ && !looked_) {
        // The first region of more than one thread: no more threads than
        // the machine has processors to spare (the crew is taken now, so
        // its awake workers count as the team's own).
        looked_ = true;
        const int spare = spare_processors();
        if (spare < active_) {
            active_ = spare;
            retry_at_ = team_clock() + hold_;
        }
        if (nt > active_) nt = active_;
    }
    if (nt <= 1) {
        fn(ctx, 0, 1);
        return 1;
    }
    team_crew& c = *c_;
    c.owner = this;
    c.job_fn = fn;
    c.job_ctx = ctx;
    c.done.store(0, std::memory_order_relaxed);
    c.arrive.store(0, std::memory_order_relaxed);
    const std::uint64_t gen = (c.go.load(std::memory_order_relaxed) >> 32) + 1;
    c.join.store(gen << 32, std::memory_order_relaxed);
    c.go.store((gen << 32) | (elastic ? team_crew::kElastic : 0) | static_cast<std::uint64_t>(nt),
               std::memory_order_release);
    c.notify(c.main);
    // A region that wakes workers from their sleep (the team's first, one
    // larger than the one before) waits for their wake-ups, which says
    // nothing of the machine: the adaptation leaves it out.
    const bool woke = nt > c.last_nt || regions_ == 0;
    if (nt > c.last_nt)
        c.notify(c.recruit);
    c.last_nt = nt;
    delay(0);
    c.slots[0].wait = 0.0;
    const double t0 = team_clock();
    c.slots[0].since = t0;
    fn(ctx, 0, nt);
    c.slots[0].work = team_clock() - t0 - c.slots[0].wait;
    int took = nt;
    if (elastic)
        took = 1 + team_crew::count_of(c.join.fetch_or(team_crew::kClosed, std::memory_order_acq_rel));
    auto joined = [&] { return c.done.load(std::memory_order_acquire) == took - 1; };
    wait_ready(0, joined);
    finish_region(took, k, woke);
    return took;
}

void worker_team::barrier(int t, int nt)
{
    if (nt <= 1)
        return;
    delay(t);
    team_crew& c = *c_;
    const unsigned ph = c.phase.load(std::memory_order_acquire);
    if (c.arrive.fetch_add(1, std::memory_order_acq_rel) + 1 == nt) {
        c.arrive.store(0, std::memory_order_relaxed);
        c.phase.store(ph + 1, std::memory_order_release);
        c.notify(c.main);
        return;
    }
    auto passed = [&] { return c.phase.load(std::memory_order_acquire) != ph; };
    wait_ready(t, passed);
}

void worker_team::delay(int t) const
{
#ifndef QORLAB_NO_THREADS
    if (t == delay_thread_ && delay_seconds_ > 0.0)
        std::this_thread::sleep_for(std::chrono::duration<double>(delay_seconds_));
#else
    (void)t;
#endif
}

void worker_team::finish_region(int nt, int k, bool woke)
{
    double wait = 0.0, work = 0.0;
    for (int t = 0; t < nt; t++) {
        wait += c_->slots[t].wait;
        work += c_->slots[t].work;
    }
    waited_[k] += wait;
    worked_[k] += work;
    regions_++;
    if (fewest_ == 0 || nt < fewest_) fewest_ = nt;
    if (nt > largest_) largest_ = nt;
    if (woke)
        return;
    epoch_wait_ += wait;
    epoch_work_ += work;
    epoch_span_ += c_->slots[0].wait + c_->slots[0].work;   // the region, start to end
    if (nt > epoch_nt_) epoch_nt_ = nt;
    if (epoch_span_ < kEpochSeconds)
        return;
    judge(epoch_wait_, epoch_work_, epoch_nt_);
    epoch_wait_ = epoch_work_ = epoch_span_ = 0.0;
    epoch_nt_ = 0;
}

// The adaptation rule (team.h).
void worker_team::judge(double wait, double work, int nt)
{
    if (!adapt_ || !(wait + work > 0.0))
        return;
    const double now = team_clock();
    const double busy = nt * (work / (wait + work));   // threads busy on average
    auto fewer = [&](int to) {
        if (to < 1) to = 1;
        if (to < active_) active_ = to;
        retry_at_ = now + hold_;
    };
    if (grown_from_ > 0 && nt == active_) {
        // The first epoch on the threads of a growth: it holds when a
        // quarter more threads than before it were busy.
        const int from = grown_from_;
        grown_from_ = 0;
        if (busy < 1.25 * from) {
            hold_ = 2.0 * hold_ < kLongestHoldSeconds ? 2.0 * hold_ : kLongestHoldSeconds;
            fewer(from);
            return;
        }
        hold_ = kHoldSeconds;
    }
    if (wait > work) {
        grown_from_ = 0;
        fewer(nt / 2);
        return;
    }
    if (3.0 * wait < work && nt == active_ && active_ < most_ && now >= retry_at_) {
        int to = 2 * active_ < most_ ? 2 * active_ : most_;
        const int spare = spare_processors();
        if (spare < to) to = spare;
        if (to <= active_) {   // no processor to spare: look again after the hold
            retry_at_ = now + hold_;
            return;
        }
        grown_from_ = active_;
        active_ = to;
        growths_++;
    }
}

void worker_team::retry_on_two()
{
    if (spare_processors() < 2) {
        retry_at_ = team_clock() + hold_;
        return;
    }
    grown_from_ = 1;
    active_ = 2;
    growths_++;
}

int worker_team::spare_processors() const
{
    if (spare_for_tests_ >= 0)
        return spare_for_tests_ < 1 ? 1 : spare_for_tests_;
#if !defined(QORLAB_NO_THREADS) && defined(__linux__)
    const int ready = runnable_threads();
    if (ready < 0)
        return INT_MAX / 2;
    // The team's own threads that may be among them: the calling thread
    // and the crew's workers that are not blocked on an event count.
    int own = 1;
    if (c_ != nullptr) {
        const int asleep = c_->main.sleepers.load(std::memory_order_relaxed) +
                           c_->recruit.sleepers.load(std::memory_order_relaxed);
        if (c_->started > asleep) own += c_->started - asleep;
    }
    const int others = ready > own ? ready - own : 0;
    const int spare = online_processors() - others;
    return spare < 1 ? 1 : spare;
#else
    return INT_MAX / 2;
#endif
}

} // namespace qorlab
