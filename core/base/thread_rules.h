// The thread rules that headers state, checked where the program runs them.
#pragma once

namespace velm {

// Marks the calling thread as the main thread: the one that runs the event loop and owns every
// window. Called once, before the loop starts. Until it is called no rule is checked, so code
// driven from a test's own thread runs as it is.
void adopt_main_thread();
// Whether the calling thread is the adopted main thread.
bool on_main_thread();

// Entry points whose header says "Main thread only." call this first; those that say "Worker
// thread only." or "never on the main thread" call the other. In builds with the checks on
// (development, debug and sanitizer builds) a call on the wrong thread stops the program with
// the function's name and place; in a release build they do nothing. The place is the caller's,
// filled in by the compiler (std::source_location is not there in every compiler we build with).
void expect_main_thread(const char* function = __builtin_FUNCTION(),
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());
void expect_worker_thread(const char* function = __builtin_FUNCTION(),
                          const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Whether this build checks the rules.
bool thread_rules_checked();

} // namespace velm
