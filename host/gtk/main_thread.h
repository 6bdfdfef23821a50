// Carrying work from any thread onto the GTK main thread.
#pragma once

#include "core/base/thread_rules.h"

#include <functional>
#include <future>
#include <type_traits>

namespace velm::gtk {

// The main thread is the one adopted through core/base/thread_rules.h, the thread that runs
// the GTK main loop.

// Any thread: queues the work on the main loop and returns at once.
void post_to_main(std::function<void()> work);

// Any thread: runs the work on the main thread and waits for its result; on the main thread it
// simply runs it. Never call from a thread the main thread is waiting for.
template <typename F> auto call_on_main(F&& work) -> std::invoke_result_t<F&> {
    using T = std::invoke_result_t<F&>;
    if (on_main_thread())
        return work();
    std::promise<T> promise;
    auto result = promise.get_future();
    post_to_main([&] {
        if constexpr (std::is_void_v<T>) {
            work();
            promise.set_value();
        } else {
            promise.set_value(work());
        }
    });
    return result.get();
}

} // namespace velm::gtk
