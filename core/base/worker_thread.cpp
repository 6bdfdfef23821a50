// Thread starts with the system's failure caught, and the serial worker's queue.
#include "core/base/worker_thread.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace velm {

namespace worker_detail {

void report_uncaught(const char* what) {
    if (what)
        std::fprintf(stderr, "velm: a worker thread failed: %s\n", what);
    else
        std::fputs("velm: a worker thread failed\n", stderr);
}

Error no_thread(const char* what) {
    return Error{std::string("no thread could be started: ") + what};
}

} // namespace worker_detail

// Shared by the owner and the draining thread through shared_ptr. The thread holds its own copy,
// so State outlives the SerialWorker while a drain runs.
struct SerialWorker::State {
    std::size_t max_waiting;
    StartThread start;
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    bool running = false; // a thread owns the queue; false only while it is empty
    // True from taking a task until the next turn of drain, so busy() counts the running task as
    // well as the queue.
    bool task_running = false;
};

SerialWorker::SerialWorker(std::size_t max_waiting, StartThread start)
    : m_state(std::make_shared<State>()) {
    m_state->max_waiting = max_waiting;
    m_state->start = start ? std::move(start) : [](std::function<void()> work) {
        return start_worker_thread(std::move(work));
    };
}

Result<void> SerialWorker::post(std::function<void()> task) {
    std::lock_guard lock(m_state->mutex);
    // Only waiting tasks count toward the limit, not the one running. With max_waiting 2 and two
    // waiting, a third post is refused.
    if (m_state->tasks.size() >= m_state->max_waiting)
        return Error{"too many tasks are waiting"};
    m_state->tasks.push_back(std::move(task));
    // The thread already draining will reach this task.
    if (m_state->running)
        return {};
    // Started under the lock, so that no other post can find a queue without a thread.
    auto started = m_state->start([state = m_state] { drain(state); });
    // On failure the task just queued is removed and running stays false, so the next post tries
    // to start a thread again.
    if (!started) {
        m_state->tasks.pop_back();
        return started;
    }
    m_state->running = true;
    return {};
}

std::size_t SerialWorker::busy() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->tasks.size() + (m_state->task_running ? 1 : 0);
}

void SerialWorker::wait_idle() const {
    std::unique_lock lock(m_state->mutex);
    // Waits for running to turn false, which drain sets only when it finds the queue empty.
    m_state->idle.wait(lock, [&] { return !m_state->running; });
}

void SerialWorker::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(state->mutex);
            // Clears the previous task's flag under the lock at the top of each turn.
            state->task_running = false;
            if (state->tasks.empty()) {
                // Cleared under the same lock that post takes, so a post arriving after this
                // starts a new thread instead of relying on one that is ending.
                state->running = false;
                state->idle.notify_all();
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
            state->task_running = true;
        }
        // Catching here keeps the loop alive after a task throws. If the exception escaped drain,
        // running would stay true and tasks still waiting would never run.
        try {
            task();
        } catch (const std::exception& error) {
            worker_detail::report_uncaught(error.what());
        } catch (...) {
            worker_detail::report_uncaught(nullptr);
        }
    }
}

} // namespace velm
