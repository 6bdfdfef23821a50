// Worker threads that cannot take the program down: starting one reports a failure instead of
// throwing, and a serial worker runs queued tasks one at a time on at most one thread.
#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace velm {

namespace worker_detail {
// A line on standard error for what a thread's work threw; what may be null.
void report_uncaught(const char* what);
Error no_thread(const char* what);
} // namespace worker_detail

// Starts work (move-only callables too) on a detached thread of its own. Fails when the system
// has no thread to give, and the work is then not run. Anything the work throws ends at the
// thread's top with a line on standard error. Any thread.
template <typename Work> Result<void> start_worker_thread(Work work) {
    try {
        std::thread([work = std::move(work)]() mutable {
            try {
                work();
            } catch (const std::exception& error) {
                worker_detail::report_uncaught(error.what());
            } catch (...) {
                worker_detail::report_uncaught(nullptr);
            }
        }).detach();
        return {};
    } catch (const std::system_error& error) {
        return worker_detail::no_thread(error.what());
    } catch (const std::bad_alloc&) {
        return worker_detail::no_thread("out of memory");
    }
}

// Starts a task's thread; tests put one of their own here.
using StartThread = std::function<Result<void>(std::function<void()>)>;

// Runs posted tasks one at a time, in order, on one worker thread that lives while there is
// work and ends when the queue is empty. Any thread; the queue's lock is held only for queue
// updates and the thread start, never while a task runs.
class SerialWorker {
public:
    // An empty start uses start_worker_thread.
    explicit SerialWorker(std::size_t max_waiting, StartThread start = {});

    // Queues the task behind those waiting. Fails, and the task is dropped unrun, when
    // max_waiting tasks wait already or no thread could be started.
    Result<void> post(std::function<void()> task);
    // Tasks waiting or running.
    std::size_t busy() const;
    // Until no task waits or runs. Never from a task.
    void wait_idle() const;

    struct State;

private:
    static void drain(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};

} // namespace velm
