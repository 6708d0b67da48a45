#include "ember/commands.hpp"

#include "ember/ember.hpp"

namespace zoduraz::ember {

std::vector<commands::Command> commands() {
    using commands::ArgReader;
    using commands::CommandResult;
    commands::CommandList t;
    t.sync("ember_connect", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, addr] = commands::surface_args(a, "addr");
        return CommandResult::from(ember_connect(coreId, addr));
    });
    t.sync("ember_disconnect", [](const ArgReader& a, const AppHandle&) {
        return CommandResult::from(ember_disconnect(a.text("coreId")));
    });
    // A page that comes back takes the running session over: true, with its
    // state as an event; false when there is none to take (it connects then).
    t.sync("ember_take_over", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, addr] = commands::surface_args(a, "addr");
        return CommandResult::of(ember_take_over(coreId, addr));
    });
    t.sync("ember_send", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, text] = commands::surface_args(a, "text");
        return CommandResult::from(ember_send(coreId, text));
    });
    return std::move(t).take();
}

}  // namespace zoduraz::ember
