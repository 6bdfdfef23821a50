// Start-up marks for the benchmarks: with VELM_STARTUP_TRACE=1 in the environment, each mark
// writes "velm-startup: <name> <CLOCK_MONOTONIC ms>" to standard error; otherwise nothing.
// Main thread only.
#pragma once

namespace velm::gtk {

void startup_mark(const char* name);

// Marks only the first time this name comes.
void startup_mark_once(const char* name);

} // namespace velm::gtk
