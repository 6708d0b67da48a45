#pragma once
// Process-wide start-up and exit state shared between the shell and the
// link modules.

#include <atomic>
#include <functional>

namespace zoduraz::base {

// Hooks run on the main thread at the application's exit event, in the
// order they were added, before the process ends.
void add_exit_hook(std::function<void()> hook);
void run_exit_hooks();

// Ends the process at once with `code`, skipping static destructors so that
// detached threads cannot crash in them.
[[noreturn]] void hard_exit(int code);

}  // namespace zoduraz::base
