#pragma once
// The links to the consoles, one row each: how the program starts a link
// when its event loop is ready, how it ends the link's sessions at the
// exit event, and the target of the link's log records. The program walks
// the rows in order for both; a new link is one module and one row here
// (and its commands in the command table).

#include <span>

#include "base/app_handle.hpp"

namespace zoduraz::app {

struct Link {
    const char* name;        // the module's word, as its records begin
    const char* log_target;  // the target of its log records
    // The start, given the handle for the link's events; null when the
    // link needs none (a DHD session brings the handle with its connect).
    void (*init)(const AppHandle& app);
    // Ends every session of the link; at most once, on the main thread.
    void (*shutdown)();
    // A start that throws ends the program (code 101, the text on standard
    // error); the other starts never fail.
    bool start_required;
};

// The links in the order they start and, at the exit event, end.
std::span<const Link> links();

}  // namespace zoduraz::app
