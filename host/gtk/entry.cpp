// The entry point every executable calls with its role.
#include "host/gtk/entry.h"

#include "core/identity/shell_help.h"
#include "core/startup/app.h"
#include "host/gtk/application.h"
#include "host/gtk/host_context.h"
#include "host/gtk/startup_trace.h"
#include "host/gtk/web_sandbox.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velm::gtk {

namespace {

// The stack size of the thread that builds the host context. The error text below states the same
// 8 MiB.
constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;
constexpr int k_context_failure_status = 101;

// Shared by shell_main and the builder thread. result stays empty until the thread fills it with
// the context or an error, and it is read only after pthread_join.
struct ContextJob {
    Role role;
    std::vector<std::string> args;
    std::optional<Result<HostContext>> result;
};

// Any std::exception is turned into an Error, so none leaves the thread's start routine. An
// exception escaping it would end the process.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result.emplace(build_host_context(job->role, job->args));
    } catch (const std::exception& error) {
        job->result.emplace(Error{error.what()});
    }
    return nullptr;
}

} // namespace

// argv[0] is skipped, so args holds only the options the user gave.
int shell_main(Role role, int argc, char** argv) {
    startup_mark("main");
    ContextJob job{role, {}, std::nullopt};
    for (int i = 1; i < argc; ++i)
        job.args.emplace_back(argv[i]);
    // Before anything starts: no display, no bus name, no second-copy hand-over.
    if (asks_for_help(job.args)) {
        std::fputs(shell_help_text(role).c_str(), stdout);
        return 0;
    }
    // bubblewrap's answer comes while the pages are unpacked and the display opens.
    auto sandbox = std::make_unique<WebSandboxProbe>();

    pthread_attr_t attributes;
    pthread_t thread;
    // Each step runs only when the one before it succeeded, so started is true only when the
    // thread really exists.
    bool started = pthread_attr_init(&attributes) == 0 &&
                   pthread_attr_setstacksize(&attributes, k_context_stack_size) == 0 &&
                   pthread_create(&thread, &attributes, build_context, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        return k_context_failure_status;
    }
    // Blocks until the context is built, so the rest of the start-up and the loop run on this
    // calling thread.
    pthread_join(thread, nullptr);
    // "no result" covers a thread that returned without filling result at all.
    if (!job.result || !job.result->ok()) {
        std::fprintf(stderr, "the generated host context failed during creation: %s\n",
                     job.result ? job.result->error().c_str() : "no result");
        return k_context_failure_status;
    }

    startup_mark("context");
    // The context is moved out of the result into the builder, which owns it from here on.
    GtkHostBuilder builder(std::move(*job.result).value(), std::move(sandbox));
    return run(role, builder);
}

} // namespace velm::gtk
