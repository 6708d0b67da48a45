#include "dhd/commands.hpp"

#include "dhd/dhd.hpp"

namespace zoduraz::dhd {

std::vector<commands::Command> commands() {
    using commands::ArgReader;
    using commands::CommandResult;
    commands::CommandList t;
    // dhd_connect answers with the new session's number; every "dhd:event"
    // of that session carries it as `session`.
    t.sync("dhd_connect", [](const ArgReader& a, const AppHandle& app) {
        auto [coreId, addr] = commands::surface_args(a, "addr");
        return CommandResult::from(dhd_connect(app, coreId, addr));
    });
    t.sync("dhd_disconnect", [](const ArgReader& a, const AppHandle&) {
        dhd_disconnect(a.text("coreId"));
        return CommandResult::unit();
    });
    t.sync("dhd_send", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, text] = commands::surface_args(a, "text");
        dhd_send(coreId, std::move(text));
        return CommandResult::unit();
    });
    return std::move(t).take();
}

}  // namespace zoduraz::dhd
