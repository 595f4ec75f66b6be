// team.cpp -- the team of threads of a call (team.h).
#include "fp_env.h"
#include "team.h"

#include <cstdlib>
#include <new>

#ifndef QORLAB_NO_THREADS
#include <thread>
#endif
#if !defined(QORLAB_NO_THREADS) && defined(__linux__)
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qorlab {

#ifdef QORLAB_NO_THREADS
worker_team::worker_team(int) : most_(1), active_(1) {}
#else
worker_team::worker_team(int most) : most_(most < 1 ? 1 : most), active_(most_) {}
#endif

worker_team::~worker_team()
{
#ifndef QORLAB_NO_THREADS
    std::thread* th = static_cast<std::thread*>(threads_);
    if (started_ > 0) {
        quit_.store(true, std::memory_order_relaxed);
        const std::uint64_t gen = (go_.load(std::memory_order_relaxed) >> 32) + 1;
        go_.store(gen << 32, std::memory_order_release);
        notify(main_);
        notify(recruit_);
        for (int i = 0; i < started_; i++) {
            try {
                th[i].join();
            } catch (...) {
                th[i].detach();   // not reached: a started worker is joinable
            }
        }
    }
    if (th != nullptr)
        for (int i = 0; i < most_ - 1; i++)
            th[i].~thread();
#endif
    std::free(threads_);
    std::free(slots_);
}

int worker_team::start_workers(int want)
{
    if (want > most_) want = most_;   // `want` threads, or as many as could be started
#ifdef QORLAB_NO_THREADS
    (void)want;
    return 1;
#else
    if (want <= started_ + 1)
        return want;
    if (failed_)
        return started_ + 1;
    if (threads_ == nullptr) {
        const std::size_t k = static_cast<std::size_t>(most_);
        threads_ = std::malloc((k - 1) * sizeof(std::thread));
        slots_ = static_cast<slot_t*>(std::calloc(k, sizeof(slot_t)));
        if (threads_ == nullptr || slots_ == nullptr) {
            std::free(threads_);
            std::free(slots_);
            threads_ = nullptr;
            slots_ = nullptr;
            failed_ = true;
            most_ = active_ = 1;
            return 1;
        }
        std::thread* th = static_cast<std::thread*>(threads_);
        for (std::size_t i = 0; i + 1 < k; i++)
            new (th + i) std::thread();
    }
    std::thread* th = static_cast<std::thread*>(threads_);
    const std::uint64_t seen = go_.load(std::memory_order_relaxed) >> 32;
    while (started_ + 1 < want) {
        if (start_limit_ >= 0 && started_ >= start_limit_) {
            failed_ = true;
            break;
        }
        // std::thread reports a thread the system would not start (EAGAIN:
        // no memory for its stack, a process limit) by an exception.
        try {
            th[started_] = std::thread([this, id = started_ + 1, seen] { worker(id, seen); });
        } catch (...) {
            failed_ = true;
            break;
        }
        started_++;
    }
    if (failed_) {
        most_ = started_ + 1;
        if (active_ > most_) active_ = most_;
    }
    return started_ + 1;
#endif
}

void worker_team::worker(int id, std::uint64_t seen)
{
    for (;;) {
        std::uint64_t g = 0;
        auto fresh = [&] {
            g = go_.load(std::memory_order_acquire);
            return (g >> 32) != seen;
        };
        await(fresh, kIdleSpinSeconds, main_);
        // Regions that leave this worker out: it waits for one that wants it.
        while (!quit_.load(std::memory_order_relaxed) &&
               id >= static_cast<int>(g & 0x7fffffffu)) {
            seen = g >> 32;
            auto wanted = [&] {
                g = go_.load(std::memory_order_acquire);
                return (g >> 32) != seen &&
                       (quit_.load(std::memory_order_relaxed) ||
                        id < static_cast<int>(g & 0x7fffffffu));
            };
            await(wanted, kSpinSeconds, recruit_);
        }
        seen = g >> 32;
        if (quit_.load(std::memory_order_relaxed))
            return;
        const int nt = static_cast<int>(g & 0x7fffffffu);
        int t = id;
        if (g & kElastic) {
            std::uint64_t j = join_.load(std::memory_order_relaxed);
            bool joined = false;
            while ((j >> 32) == (g >> 32) && (j & kClosed) == 0)
                if (join_.compare_exchange_weak(j, j + 1, std::memory_order_acq_rel)) {
                    joined = true;
                    t = static_cast<int>(j & 0x7fffffffu) + 1;
                    break;
                }
            if (!joined)
                continue;
        }
        delay(t);
        slots_[t].wait = 0.0;
        const double t0 = team_clock();
        job_fn_(job_ctx_, t, nt);
        slots_[t].work = team_clock() - t0 - slots_[t].wait;
        done_.fetch_add(1, std::memory_order_release);
        notify();
    }
}

int worker_team::run_erased(int T, bool elastic, int k, void (*fn)(void*, int, int), void* ctx)
{
    int nt = T < active_ ? T : active_;
    if (nt > 1)
        nt = start_workers(nt);
    if (nt <= 1) {
        fn(ctx, 0, 1);
        return 1;
    }
    job_fn_ = fn;
    job_ctx_ = ctx;
    done_.store(0, std::memory_order_relaxed);
    arrive_.store(0, std::memory_order_relaxed);
    const std::uint64_t gen = (go_.load(std::memory_order_relaxed) >> 32) + 1;
    join_.store(gen << 32, std::memory_order_relaxed);
    go_.store((gen << 32) | (elastic ? kElastic : 0) | static_cast<std::uint64_t>(nt),
              std::memory_order_release);
    notify(main_);
    if (nt > last_nt_)
        notify(recruit_);
    last_nt_ = nt;
    delay(0);
    slots_[0].wait = 0.0;
    const double t0 = team_clock();
    fn(ctx, 0, nt);
    slots_[0].work = team_clock() - t0 - slots_[0].wait;
    int took = nt;
    if (elastic)
        took = 1 + static_cast<int>(join_.fetch_or(kClosed, std::memory_order_acq_rel) &
                                    0x7fffffffu);
    auto joined = [&] { return done_.load(std::memory_order_acquire) == took - 1; };
    wait_ready(0, joined);
    finish_region(took, k);
    return took;
}

void worker_team::barrier(int t, int nt)
{
    if (nt <= 1)
        return;
    delay(t);
    const unsigned ph = phase_.load(std::memory_order_acquire);
    if (arrive_.fetch_add(1, std::memory_order_acq_rel) + 1 == nt) {
        arrive_.store(0, std::memory_order_relaxed);
        phase_.store(ph + 1, std::memory_order_release);
        notify();
        return;
    }
    auto passed = [&] { return phase_.load(std::memory_order_acquire) != ph; };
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

#ifndef QORLAB_NO_THREADS
#ifdef __linux__
// The futex word is the 32-bit value of the event's seq.
void worker_team::sleep_on(event& ev, unsigned seen)
{
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&ev.seq), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void worker_team::wake_all(event& ev)
{
    ev.seq.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&ev.seq), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}
#else
void worker_team::sleep_on(event& ev, unsigned seen)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (ev.seq.load(std::memory_order_acquire) == seen)
        cond_.wait(lock);
}

void worker_team::wake_all(event& ev)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ev.seq.fetch_add(1, std::memory_order_release);
    }
    cond_.notify_all();
}
#endif
#endif

// The adaptation rule (team.h).
void worker_team::finish_region(int nt, int k)
{
    double wait = 0.0, work = 0.0;
    for (int t = 0; t < nt; t++) {
        wait += slots_[t].wait;
        work += slots_[t].work;
    }
    waited_[k] += wait;
    worked_[k] += work;
    regions_++;
    epoch_wait_ += wait;
    epoch_work_ += work;
    if (epoch_wait_ + epoch_work_ < kEpochSeconds)
        return;
    if (adapt_ && epoch_wait_ > epoch_work_ && active_ > 1)
        active_ = nt / 2 > 1 ? nt / 2 : 1;
    epoch_wait_ = epoch_work_ = 0.0;
}

} // namespace qorlab
