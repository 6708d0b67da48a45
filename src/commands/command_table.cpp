#include "commands/dispatcher.hpp"
#include "config/settings_store.hpp"
#include "desktop/desktop.hpp"
#include "dhd/dhd.hpp"
#include "ember/ember.hpp"
#include "feedback/feedback.hpp"
#include "http/http.hpp"
#include "machine_info/machine_info.hpp"
#include "mcu/mcu.hpp"
#include "update/update.hpp"
#include "config/site_config.hpp"

// Each module adds its commands here, reading the arguments in the order of
// the command table and handing them to the module's body.

namespace zoduraz::commands {
namespace {

// The link commands name their surface by `coreId` first, then give what
// they connect to or send (`addr`, `text`), read in that order.
struct SurfaceArgs {
    std::string coreId;
    std::string value;
};
SurfaceArgs surface_args(const ArgReader& a, const char* key) {
    auto coreId = a.text("coreId");
    return {std::move(coreId), a.text(key)};
}

}  // namespace

std::vector<Command> command_table(const ShellServices& shell) {
    std::vector<Command> t;
    auto sync = [&t](std::string name, Body body) {
        t.push_back({std::move(name), RunOn::DeliveringThread, std::move(body)});
    };
    auto task = [&t](std::string name, Body body) { t.push_back({std::move(name), RunOn::Task, std::move(body)}); };
    auto network = [&t](std::string name, Body body, std::chrono::milliseconds limit = {}) {
        t.push_back({std::move(name), RunOn::NetworkTask, std::move(body), limit});
    };

    sync("app_version", [](const ArgReader&, const AppHandle&) { return CommandResult::of(kVersionText); });
    sync("show_main_window", [shell](const ArgReader&, const AppHandle& app) {
        if (!shell.show_main_window) return CommandResult::fail("main window not found");
        return shell.show_main_window(app);
    });
    // mcu_status reads nothing and answers null, whatever the MCU sessions
    // do: their states reach the page as "mcu:event" only.
    sync("mcu_status", [](const ArgReader&, const AppHandle&) { return CommandResult::unit(); });

    // -- settings store (config) --
    sync("load_settings", [](const ArgReader&, const AppHandle& app) {
        config::LoadNotes notes;
        auto settings = config::load_settings(&notes);
        if (notes.set_aside)
            app.emit(kNoticeEvent, {{"kind", "settingsSetAside"}, {"file", notes.set_aside->string()}});
        if (notes.surfaces_set_aside > 0)
            app.emit(kNoticeEvent, {{"kind", "surfacesSetAside"},
                                    {"loaded", config::kMaxSurfaces},
                                    {"count", notes.surfaces_set_aside},
                                    {"file", notes.surfaces_kept_in.string()}});
        if (!notes.tokens_not_restored.empty())
            app.emit(kNoticeEvent, {{"kind", "tokensNotRestored"},
                                    {"surfaces", notes.tokens_not_restored},
                                    {"ids", notes.tokens_not_restored_ids}});
        return CommandResult::of(std::move(settings));
    });
    // save_settings answers null, or {tokensNotKept: [surface ids]} when a
    // token could not be protected on this machine and was left out.
    sync("save_settings", [](const ArgReader& args, const AppHandle&) {
        config::SaveNotes notes;
        auto error =
            config::save_settings(args.json_value("settings"), args.optional_text_list("tokensEdited"), &notes);
        if (error) return CommandResult::fail(*error);
        if (notes.tokens_not_kept.empty()) return CommandResult::unit();
        return CommandResult::of(nlohmann::json{{"tokensNotKept", notes.tokens_not_kept}});
    });
    // -- machine serial (machine_info) --
    task("machine_serial",
         [](const ArgReader&, const AppHandle&) { return CommandResult::of(machine_info::machine_serial()); });
    // -- DHD link (dhd) --
    // dhd_connect answers with the new session's number; every "dhd:event"
    // of that session carries it as `session`.
    sync("dhd_connect", [](const ArgReader& a, const AppHandle& app) {
        auto [coreId, addr] = surface_args(a, "addr");
        return CommandResult::from(dhd::dhd_connect(app, coreId, addr));
    });
    sync("dhd_disconnect", [](const ArgReader& a, const AppHandle&) {
        dhd::dhd_disconnect(a.text("coreId"));
        return CommandResult::unit();
    });
    sync("dhd_send", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, text] = surface_args(a, "text");
        dhd::dhd_send(coreId, std::move(text));
        return CommandResult::unit();
    });
    // -- Ember+ link (ember) --
    sync("ember_connect", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, addr] = surface_args(a, "addr");
        return CommandResult::from(ember::ember_connect(coreId, addr));
    });
    sync("ember_disconnect", [](const ArgReader& a, const AppHandle&) {
        return CommandResult::from(ember::ember_disconnect(a.text("coreId")));
    });
    sync("ember_send", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, text] = surface_args(a, "text");
        return CommandResult::from(ember::ember_send(coreId, text));
    });
    // -- desktop mixer (desktop) --
    // Absent optional arguments: pgm and pfl "", pgmOnPfl false, bufferFrames 0.
    task("desktop_connect", [](const ArgReader& a, const AppHandle&) {
        auto coreId = a.text("coreId");
        auto pgm = a.optional_text("pgm").value_or("");
        auto pfl = a.optional_text("pfl").value_or("");
        auto pgmOnPfl = a.optional_flag("pgmOnPfl").value_or(false);
        auto bufferFrames = a.optional_count("bufferFrames").value_or(0);
        return CommandResult::from(desktop::desktop_connect(coreId, pgm, pfl, pgmOnPfl, bufferFrames));
    });
    task("desktop_disconnect", [](const ArgReader& a, const AppHandle&) {
        desktop::desktop_disconnect(a.text("coreId"));
        return CommandResult::unit();
    });
    task("desktop_output_devices",
         [](const ArgReader&, const AppHandle&) { return CommandResult::from(desktop::desktop_output_devices()); });
    sync("desktop_send", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, text] = surface_args(a, "text");
        return CommandResult::from(desktop::desktop_send(coreId, text));
    });
    sync("desktop_set_outputs", [](const ArgReader& a, const AppHandle&) {
        auto coreId = a.text("coreId");
        auto pgm = a.text("pgm");
        auto pfl = a.text("pfl");
        auto pgmOnPfl = a.flag("pgmOnPfl");
        auto bufferFrames = a.optional_count("bufferFrames").value_or(0);
        desktop::desktop_set_outputs(coreId, pgm, pfl, pgmOnPfl, bufferFrames);
        return CommandResult::unit();
    });
    // -- MCU link (mcu) --
    // The bodies only queue for the poll thread; outcomes come as "mcu:event".
    sync("mcu_connect", [](const ArgReader& a, const AppHandle&) {
        auto [coreId, addr] = surface_args(a, "addr");
        auto name = a.text("name");
        return CommandResult::from(mcu::mcu_connect(coreId, addr, name));
    });
    sync("mcu_disconnect", [](const ArgReader& a, const AppHandle&) {
        mcu::mcu_disconnect(a.text("coreId"));
        return CommandResult::unit();
    });
    sync("mcu_send", [](const ArgReader& a, const AppHandle&) {
        auto coreId = a.text("coreId");
        mcu::mcu_send(coreId, a.byte_list("bytes"));
        return CommandResult::unit();
    });
    // -- updates and web access (update, http) --
    // The network commands run as network tasks: a slow server holds only
    // its own call, never the command thread, and never every worker. Each
    // overall limit runs from the call, so that the page's start-up never
    // waits longer than the limits of its news probe and update check.
    network(
        "check_update",
        [](const ArgReader& a, const AppHandle&) {
            auto r = update::check_update(a.made());
            if (!r.ok()) return CommandResult::fail(r.error);
            return CommandResult::of(update::update_info_json(r.info));
        },
        http::kTextLimits.total);
    network(
        "run_update",
        [](const ArgReader& a, const AppHandle& app) {
            auto url = a.text("url");
            auto sha256 = a.text("sha256");
            return CommandResult::from(update::run_update(app, url, sha256, a.made()));
        },
        http::kDownloadLimits.total);
    sync("open_url",
         [](const ArgReader& a, const AppHandle&) { return CommandResult::from(update::open_url(a.text("url"))); });
    network(
        "probe_url",
        [](const ArgReader& a, const AppHandle&) {
            return CommandResult::of(update::probe_url(a.text("url"), a.made()));
        },
        http::kProbeLimits.total);
    // The maker's web host (site configuration `update_base`): the page
    // frames its news and FAQ pages from there.
    sync("update_base",
         [](const ArgReader&, const AppHandle&) { return CommandResult::of(config::site_update_base()); });
    // -- feedback mail (feedback) --
    // A submission can take minutes on a slow relay: never on the command
    // thread, and a network task like the others, so that slow relays and
    // slow update hosts together still leave workers for the other tasks.
    network("send_feedback", [](const ArgReader& a, const AppHandle&) {
        return CommandResult::from(feedback::send_feedback(a.feedback_payload("payload")));
    });
    return t;
}

}  // namespace zoduraz::commands
