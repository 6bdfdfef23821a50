/*
 * Checks that the thread-rule checks stop the process with a message naming this file and a line
 * when a main-only or worker-only entry point runs on the wrong thread after a main thread is
 * adopted. Neither rule fires before any adoption. Only the adopting thread counts as the main
 * thread.
 */
#include "core/base/thread_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace velm {
namespace {

enum class Rule { Main, Worker };
enum class Caller { MainThread, OtherThread };

// Runs the chosen check either right here or on a fresh thread that is joined before returning.
void call(Rule rule, Caller caller) {
    auto check = [rule] { rule == Rule::Main ? expect_main_thread() : expect_worker_thread(); };
    if (caller == Caller::MainThread) {
        check();
    } else {
        std::thread other(check);
        other.join();
    }
}

struct Case {
    const char* name;
    bool adopted;
    Rule rule;
    Caller caller;
    bool stops;
};

// Each case runs in a child of its own: the adopted main thread is process-wide, and the rest
// of the suite calls these entry points from its own threads with no main thread adopted.
TEST(ThreadRules, AWrongThreadStopsTheProgramWithTheFunctionsName) {
    ASSERT_TRUE(thread_rules_checked()) << "the test builds must check the thread rules";
    // The threadsafe style re-runs the test binary for each death test, so every scenario starts
    // in a process with no main thread adopted.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"main-only on the main thread", true, Rule::Main, Caller::MainThread, false},
        {"main-only on another thread", true, Rule::Main, Caller::OtherThread, true},
        {"worker-only on a worker", true, Rule::Worker, Caller::OtherThread, false},
        {"worker-only on the main thread", true, Rule::Worker, Caller::MainThread, true},
        {"main-only before any main thread", false, Rule::Main, Caller::OtherThread, false},
        {"worker-only before any main thread", false, Rule::Worker, Caller::MainThread, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = [&c] {
            if (c.adopted)
                adopt_main_thread();
            call(c.rule, c.caller);
            // Exiting with 0 is what a surviving scenario must show; a scenario that stops never
            // reaches this line.
            std::exit(0);
        };
        if (c.stops)
            EXPECT_DEATH(scenario(), "thread rule broken: .*thread_rules_test\\.cpp:[0-9]+\\) is ");
        else
            EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
    }
}

TEST(ThreadRules, TheAdoptedThreadIsTheMainThread) {
    EXPECT_EXIT(
        {
            adopt_main_thread();
            bool here = on_main_thread();
            bool elsewhere = true;
            std::thread([&] { elsewhere = on_main_thread(); }).join();
            std::exit(here && !elsewhere ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velm
