#include "app/links.hpp"

#include "desktop/desktop.hpp"
#include "dhd/dhd.hpp"
#include "ember/ember.hpp"
#include "mcu/mcu.hpp"

namespace zoduraz::app {
namespace {

// The update check and the feedback mail keep no sessions: no rows.
const Link kLinks[] = {
    {"mcu", mcu::kLogTarget, mcu::mcu_init, mcu::mcu_shutdown, true},
    {"dhd", dhd::kLogTarget, nullptr, [] { dhd::dhd_shutdown(); }, false},
    // Ember+ workers are joined before the process tears down the
    // globals they use.
    {"ember", ember::kLogTarget, ember::ember_init, ember::ember_shutdown, false},
    // A running desktop engine closes its audio streams.
    {"desktop", desktop::kLogTarget, desktop::desktop_init, [] { desktop::desktop_shutdown(); }, false},
};

}  // namespace

std::span<const Link> links() { return kLinks; }

}  // namespace zoduraz::app
