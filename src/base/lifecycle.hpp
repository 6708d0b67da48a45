#pragma once
// Process-wide start-up and exit state shared between the shell and the
// link modules.

#include <atomic>
#include <chrono>
#include <functional>

namespace zoduraz::base {

// SIGTERM, SIGINT and SIGHUP: the first calls `on_signal` (with the
// signal's number) on a thread of its own, which no busy thread can hold
// up; when the process has not ended `grace` later, or at a second signal,
// it ends at once with code 0.
void watch_signals(std::function<void(int)> on_signal, std::chrono::milliseconds grace);

// Ends the process at once with `code`, skipping static destructors so that
// detached threads cannot crash in them.
[[noreturn]] void hard_exit(int code);

// A document of the page has gone (its web process ended, or another
// document came): noted on the command thread behind every call it made,
// so a later document's calls all see it. A page that starts after one
// went takes the links over as the back end holds them instead of
// connecting them anew.
void note_page_gone();
bool page_went_before();

}  // namespace zoduraz::base
