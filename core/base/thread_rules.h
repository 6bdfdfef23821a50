// The thread rules that headers state, checked where the program runs them.
#pragma once

namespace velm {

// Marks the calling thread as the main thread: the one that runs the event loop and owns every
// window. Called once, before the loop starts. Until it is called no rule is checked, so code
// driven from a test's own thread runs as it is.
void adopt_main_thread();
// Whether the calling thread is the adopted main thread.
bool on_main_thread();

// The caller's file, filled in by the compiler (std::source_location is not there in every
// compiler we build with). Left out where the rules are not checked: a release build carries no
// path of the machine that built it. The core's build settings define the switch for every
// file that uses the core.
#ifdef VELM_THREAD_RULES_UNCHECKED
#define VELM_CALLER_FILE ""
#else
#define VELM_CALLER_FILE __builtin_FILE()
#endif

// Entry points whose header says "Main thread only." call this first; those that say "Worker
// thread only." or "never on the main thread" call the other. In builds with the checks on
// (development, debug and sanitizer builds) a call on the wrong thread stops the program with
// the function's name and the caller's place; in a release build they do nothing.
void expect_main_thread(const char* function = __builtin_FUNCTION(),
                        const char* file = VELM_CALLER_FILE, int line = __builtin_LINE());
void expect_worker_thread(const char* function = __builtin_FUNCTION(),
                          const char* file = VELM_CALLER_FILE, int line = __builtin_LINE());

// Whether this build checks the rules.
bool thread_rules_checked();

} // namespace velm
