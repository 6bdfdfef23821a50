// Worker threads: a thread start that the system refuses is an error, never an exception that
// ends the program; the serial worker runs its tasks in order on one thread, within its bound.
#include "core/base/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <vector>

namespace velm {
namespace {

bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// In a child process whose address space cannot hold another thread's stack: the start fails
// with an error, work does not run, and the process goes on to exit normally.
TEST(StartWorkerThread, ReportsASystemWithoutThreadsInsteadOfThrowing) {
    if (under_sanitizer())
        GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    EXPECT_EXIT(
        {
            // Each thread takes an 8 MiB stack; a few MiB past what is mapped now holds none.
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            std::size_t mapped = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                unsigned long pages = 0;
                if (std::fscanf(f, "%lu", &pages) == 1)
                    mapped = pages * 4096;
                std::fclose(f);
            }
            limit.rlim_cur = mapped + (4 << 20);
            setrlimit(RLIMIT_AS, &limit);
            std::atomic<bool> ran{false};
            Result<void> started;
            for (int i = 0; i < 64 && started; ++i)
                started = start_worker_thread([&ran] { ran = true; });
            std::fprintf(stderr, "%s\n", started ? "started" : started.error().c_str());
            std::_Exit(started ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "no thread could be started: ");
}

TEST(StartWorkerThread, WhatTheWorkThrowsEndsAtTheThreadsTop) {
    std::promise<void> after;
    auto started = start_worker_thread([&after] {
        struct Signal {
            std::promise<void>& p;
            ~Signal() { p.set_value(); }
        } signal{after};
        throw std::runtime_error("a task that throws");
    });
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SerialWorker, RunsTasksInOrderOnOneThreadAndRefusesBeyondItsBound) {
    std::atomic<int> threads{0};
    SerialWorker worker(3, [&](std::function<void()> work) {
        ++threads;
        return start_worker_thread(std::move(work));
    });
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> running;
    ASSERT_TRUE(worker
                    .post([open, &running] {
                        running.set_value();
                        open.wait();
                    })
                    .ok());
    // The first task runs and holds the thread; three more wait, the fourth finds no room.
    running.get_future().wait();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(worker
                        .post([&, i] {
                            std::lock_guard lock(mutex);
                            order.push_back(i);
                        })
                        .ok());
    EXPECT_FALSE(worker.post([] {}).ok());
    EXPECT_EQ(worker.busy(), 4u);
    gate.set_value();
    worker.wait_idle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(threads, 1);
    EXPECT_EQ(worker.busy(), 0u);
    // The next post starts a thread again, as the last one ended with the queue.
    ASSERT_TRUE(worker.post([] {}).ok());
    worker.wait_idle();
    EXPECT_EQ(threads, 2);
}

TEST(SerialWorker, ATaskIsDroppedUnrunWhenNoThreadCanBeStarted) {
    bool ran = false;
    SerialWorker worker(8, [](std::function<void()>) -> Result<void> {
        return Error{"no thread could be started: Resource temporarily unavailable"};
    });
    EXPECT_FALSE(worker.post([&] { ran = true; }).ok());
    EXPECT_EQ(worker.busy(), 0u);
    worker.wait_idle();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace velm
