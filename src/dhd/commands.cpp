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
    // A page that comes back takes the running session over: its state, or
    // null when there is none to take (the page connects then).
    t.sync("dhd_take_over", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, addr] = commands::surface_args(a, "addr");
        auto held = dhd_take_over(coreId, addr);
        return held ? CommandResult::of(std::move(*held)) : CommandResult::unit();
    });
    t.sync("dhd_note", [](const ArgReader& a, const AppHandle&) {
        auto coreId = a.text("coreId");
        auto session = a.json_value("session");
        auto note = a.text("note");
        if (!session.is_number_unsigned()) return CommandResult::fail("invalid session");
        dhd_note(coreId, session.get<std::uint64_t>(), std::move(note));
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
