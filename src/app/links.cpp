#include "app/links.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "base/lifecycle.hpp"
#include "base/log.hpp"
#include "desktop/desktop.hpp"
#include "dhd/dhd.hpp"
#include "ember/ember.hpp"
#include "mcu/mcu.hpp"

namespace zoduraz::app {
namespace {

// The update check and the feedback mail keep no sessions: no rows.
const Link kLinks[] = {
    // What the page held down at the workstations is released when it goes.
    {"mcu", mcu::kLogTarget, mcu::mcu_init, mcu::mcu_shutdown, true, mcu::mcu_page_gone},
    {"dhd", dhd::kLogTarget, nullptr, [] { dhd::dhd_shutdown(); }, false},
    // Ember+ workers are joined before the process tears down the
    // globals they use.
    {"ember", ember::kLogTarget, ember::ember_init, ember::ember_shutdown, false},
    // A running desktop engine closes its audio streams.
    {"desktop", desktop::kLogTarget, desktop::desktop_init, [] { desktop::desktop_shutdown(); }, false},
};

// The text of the exception in flight.
std::string current_error() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

std::span<const Link> links() { return kLinks; }

void start_links(std::span<const Link> list, const AppHandle& app) {
    for (const Link& link : list) {
        if (!link.init) continue;
        try {
            link.init(app);
        } catch (...) {
            const std::string error = current_error();
            if (link.start_required) {
                std::fprintf(stderr, "%s\n", error.c_str());
                base::hard_exit(101);
            }
            log::get(link.log_target)->error("{}: the link did not start: {}", link.name, error);
        }
    }
}

void release_page_holds(std::span<const Link> list) {
    base::note_page_gone();
    for (const Link& link : list)
        if (link.page_gone) link.page_gone();
}

void end_links(std::span<const Link> list) {
    for (const Link& link : list) {
        try {
            link.shutdown();
        } catch (...) {
            log::get(link.log_target)->error("{}: the link did not end: {}", link.name, current_error());
        }
    }
}

}  // namespace zoduraz::app
