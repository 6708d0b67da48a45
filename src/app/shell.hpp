#pragma once
// The web-view application shell: the window "main" with its embedded page,
// the asset scheme that serves the page files, and the bridge that carries
// the page's calls to the command dispatcher and the back end's events and
// answers back to the page.

#include <functional>
#include <memory>
#include <string>

#include "base/app_handle.hpp"
#include "app/context.hpp"
#include "commands/dispatcher.hpp"
#include "platform/watchdog.hpp"

namespace zoduraz::app {

class Shell;

struct ShellHooks {
    // Runs on the main thread once the window exists, before the page loads.
    std::function<void(const AppHandle&)> setup;
    // The run-event callback given to the event loop: runs on the main
    // thread at the loop's exit event, the one event of the loop the shell
    // passes on, after the shell's own handling of it and before the
    // process ends.
    std::function<void()> run_event;
    // Runs on the command thread, behind every call of a page that has gone
    // (its web process ended, or another document took its place): the
    // links let go of what that page held.
    std::function<void()> page_gone;
};

// Builds the shell around `context`; `make_table` gets the shell services
// (window handling) and gives the command table.
std::shared_ptr<Shell> make_shell(
    const AppContext& context, std::function<std::vector<commands::Command>(const commands::ShellServices&)> make_table,
    ShellHooks hooks);

// Runs the GTK event loop until the application ends; never returns.
[[noreturn]] void run_shell(const std::shared_ptr<Shell>& shell);

// Brings "main" back (unminimize, show, focus); safe from any thread.
void raise_main_window(const std::shared_ptr<Shell>& shell);

// Shows a modal error box on the main thread and returns once it is closed,
// by the operator or through `control`. Used by the start-up watchdog.
void show_error_box(const std::shared_ptr<Shell>& shell, const std::string& text, const std::string& caption,
                    platform::ErrorBoxControl& control);

}  // namespace zoduraz::app
