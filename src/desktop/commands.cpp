#include "desktop/commands.hpp"

#include "desktop/desktop.hpp"

namespace zoduraz::desktop {

std::vector<commands::Command> commands() {
    using commands::ArgReader;
    using commands::CommandResult;
    commands::CommandList t;
    // Absent optional arguments: pgm and pfl "", pgmOnPfl false, bufferFrames 0.
    t.task("desktop_connect", [](const ArgReader& a, const AppHandle&) {
        auto coreId = a.text("coreId");
        auto pgm = a.optional_text("pgm").value_or("");
        auto pfl = a.optional_text("pfl").value_or("");
        auto pgmOnPfl = a.optional_flag("pgmOnPfl").value_or(false);
        auto bufferFrames = a.optional_count("bufferFrames").value_or(0);
        return CommandResult::from(desktop_connect(coreId, pgm, pfl, pgmOnPfl, bufferFrames));
    });
    t.task("desktop_disconnect", [](const ArgReader& a, const AppHandle&) {
        desktop_disconnect(a.text("coreId"));
        return CommandResult::unit();
    });
    // A page that comes back takes the running engine over: true, with its
    // state as an event; false when there is none to take (it connects then).
    t.sync("desktop_take_over",
           [](const ArgReader& a, const AppHandle&) { return CommandResult::of(desktop_take_over(a.text("coreId"))); });
    t.task("desktop_output_devices",
           [](const ArgReader&, const AppHandle&) { return CommandResult::from(desktop_output_devices()); });
    t.sync("desktop_send", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, text] = commands::surface_args(a, "text");
        return CommandResult::from(desktop_send(coreId, text));
    });
    t.sync("desktop_set_outputs", [](const ArgReader& a, const AppHandle&) {
        auto coreId = a.text("coreId");
        auto pgm = a.text("pgm");
        auto pfl = a.text("pfl");
        auto pgmOnPfl = a.flag("pgmOnPfl");
        auto bufferFrames = a.optional_count("bufferFrames").value_or(0);
        desktop_set_outputs(coreId, pgm, pfl, pgmOnPfl, bufferFrames);
        return CommandResult::unit();
    });
    return std::move(t).take();
}

}  // namespace zoduraz::desktop
