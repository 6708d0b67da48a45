// The web view: its own web context with the asset scheme, the bridge, the
// content filter (filter.cpp) and the settings; loading the page, again
// after its web process was lost or stopped responding or its window was
// sent elsewhere, and under automation once the driver's session attaches;
// what the view may load.

#include <cstdlib>
#include <utility>

#include "app/navigation.hpp"
#include "app/shell_internal.hpp"
#include "base/log.hpp"
#include "base/user_dirs.hpp"
#include "config/site_config.hpp"
#include "zoduraz/version.hpp"

namespace zoduraz::app {

using nlohmann::json;

// The web view with its own context: the asset scheme, the bridge and
// the settings.
void Shell::create_view() {
    std::string data_dir = base::user_folder("XDG_DATA_HOME", ".local/share").string();
    std::string cache_dir = base::user_folder("XDG_CACHE_HOME", ".cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web, "zoduraz", on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zoduraz");

    const char* automation_env = std::getenv("ZODURAZ_AUTOMATION");
    automation_ = automation_env && std::string(automation_env) == "1";
    if (automation_) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"zoduraz://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(secret_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::zoduraz", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, "zoduraz");
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is flat 2D drawing (strips, faders, meters): painted on the
    // CPU it needs no GL context in the page's process, which starts
    // sooner and holds far less memory (a GL context with its buffers
    // per composited layer); no page feature needs compositing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);
    // The content filter, before any page: the page waits for it.
    prepare_filter();
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                         webkit_permission_request_deny(r);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* self = static_cast<Shell*>(data);
                         if (self->window_) gtk_window_close(GTK_WINDOW(self->window_));
                     }),
                     this);
}

// The page is loaded once the content filter is in place, never before.
void Shell::load_page() {
    page_requested_ = true;
    if (!filter_ready_) {
        load_waiting_ = true;
        return;
    }
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + context_.window.content).c_str());
}

// The window left the program's page (a failed load, or a document of
// another origin): the page is loaded again, at once the first time. A
// page that keeps failing is tried a few times, then left with an error.
void Shell::recover_page(const std::string& why) {
    if (exiting_) return;
    if (recoveries_ >= kMaxRecoveries) {
        log::get(log::kLib)->error("{}; the page did not load {} times in a row, the window is left as it is", why,
                                   kMaxRecoveries);
        return;
    }
    log::get(log::kLib)->warn("{}; loading the page again", why);
    g_timeout_add(
        recoveries_++ == 0 ? 0 : 500,
        +[](gpointer d) -> gboolean {
            auto* s = static_cast<Shell*>(d);
            if (!s->view_ || s->exiting_) return G_SOURCE_REMOVE;
            log::get(log::kLib)->info("recovery {} of {}: loading the page again", s->recoveries_, kMaxRecoveries);
            s->load_page();
            return G_SOURCE_REMOVE;
        },
        this);
}

// Whether the page's web process still answers. A script that never
// yields, in the page or in a frame such as the news page (which share that
// process), leaves every call through the page waiting for good. WebKit
// says so (`is-web-process-responsive`) only while it waits on the process
// itself, for input for one, so the shell also asks it a question of its
// own every second, one that runs no script (whether "Copy" could run).
// When the process has answered neither for the bound, it is ended, which
// brings the page back through `on_web_process_terminated`.
void Shell::watch_responsiveness() {
    if (heartbeat_timer_) return;
    heartbeat_timer_ = g_timeout_add_seconds(
        1,
        +[](gpointer d) -> gboolean {
            static_cast<Shell*>(d)->heartbeat();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void Shell::heartbeat() {
    if (!view_ || exiting_ || !page_live_) return;
    const gint64 now = g_get_monotonic_time();
    if (probe_number_ == 0) {
        const uint64_t number = ++probes_sent_;
        probe_number_ = number;
        probe_sent_at_ = now;
        auto* tag = new std::pair<Shell*, uint64_t>(this, number);
        webkit_web_view_can_execute_editing_command(
            view_, WEBKIT_EDITING_COMMAND_COPY, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto [self, n] = *static_cast<std::pair<Shell*, uint64_t>*>(data);
                delete static_cast<std::pair<Shell*, uint64_t>*>(data);
                GError* error = nullptr;
                webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (error) g_error_free(error);
                if (n != self->probe_number_) return;  // of a process that was ended meanwhile
                self->probe_number_ = 0;
                if (!webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view))) return;
                self->note_responsive();
                self->note_answered();
            },
            tag);
        return;
    }
    // WebKit's own patience with the process is about as long.
    if (now - probe_sent_at_ >= 3 * G_USEC_PER_SEC) note_unresponsive(probe_sent_at_);
    if (unresponsive_since_ && now - unresponsive_since_ >= gint64(kUnresponsiveSeconds) * G_USEC_PER_SEC)
        end_unresponsive();
}

void Shell::on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!self->page_live_) return;
    if (!webkit_web_view_get_is_web_process_responsive(view)) self->note_unresponsive(g_get_monotonic_time());
    else if (self->probe_number_ == 0) self->note_responsive();
}

void Shell::note_unresponsive(gint64 since) {
    if (unresponsive_since_ || exiting_) return;
    unresponsive_since_ = since;
    log::get(log::kLib)->warn("the page's web process is not responding; it is ended if it does not within {} s",
                              kUnresponsiveSeconds);
}

void Shell::note_responsive() {
    if (!unresponsive_since_) return;
    unresponsive_since_ = 0;
    answering_since_ = g_get_monotonic_time();
    log::get(log::kLib)->info("the page's web process responds again");
}

// A page that has answered every question for a while runs steadily: an
// end of its process after this is not one of a row.
void Shell::note_answered() {
    if (restarts_ == 0 || unresponsive_since_ || !answering_since_) return;
    if (g_get_monotonic_time() - answering_since_ < kSteadySeconds * G_USEC_PER_SEC) return;
    log::get(log::kLib)->info("the page has answered for {} s after {} reload{}; it runs steadily", kSteadySeconds,
                              restarts_, restarts_ == 1 ? "" : "s");
    restarts_ = 0;
}

// The page that was there has gone. Behind every call it made, on the
// command thread, the links let go of what it held at their peers (a
// fader it was touching, a button it held down).
void Shell::page_gone() {
    if (!std::exchange(had_document_, false)) return;
    if (hooks_.page_gone) post_work(hooks_.page_gone);
}

// The page's web process ended after each of the last kMaxRestarts loads
// before it ran steadily: loading it again would only end the same way,
// and reconnect every surface each time. The window says so instead; the
// links keep their sessions until the program is closed.
void Shell::give_up_page(const char* why) {
    page_given_up_ = true;
    log::get(log::kLib)->error(
        "the page's web process {}; the page was loaded again {} times in a row and did not run steadily, so it is "
        "not loaded again",
        why, kMaxRestarts);
    show_in_window("The display keeps stopping",
                   context_.title() + " loaded its display again " + std::to_string(kMaxRestarts) +
                       " times in a row, and each time it stopped responding or ended before it ran steadily, so it "
                       "is not loaded again. The connections to the consoles stay as they are until the program is "
                       "closed.\n\nClose this window and start " +
                       context_.title() +
                       " again. If the display keeps stopping, restart the computer; if it still does, install the "
                       "program again and send its log to support.");
}

void Shell::end_unresponsive() {
    if (!page_live_) return;
    log::get(log::kLib)->error("the page's web process has not responded for {} s; ending it", kUnresponsiveSeconds);
    ended_unresponsive_ = true;
    page_live_ = false;
    webkit_web_view_terminate_web_process(view_);
}

// The page's process is gone (a crash, over its memory limit, or ended
// because it stopped responding): the window would keep its last frame and
// do nothing. The page is loaded anew, which restores and reconnects the
// surfaces, and tells the operator what happened.
void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    bool unresponsive =
        std::exchange(self->ended_unresponsive_, false) && reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    // No question is asked of a process that is not there; the next page's
    // commit starts the watch again.
    self->page_live_ = false;
    self->probe_number_ = 0;
    self->unresponsive_since_ = 0;
    const char* why = unresponsive                                         ? "was ended as it did not respond"
                      : reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    if (self->exiting_) {
        log::get(log::kLib)->error("the page's web process {}", why);
        return;
    }
    self->listeners_.clear();  // the page that listened is gone
    self->page_replaced();
    self->page_gone();
    if (self->page_given_up_) return;
    if (self->restarts_ >= kMaxRestarts) return self->give_up_page(why);
    ++self->restarts_;
    log::get(log::kLib)->error("the page's web process {}; loading the page again", why);
    const char* notice = unresponsive                                         ? "unresponsive"
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                              : "crash";
    self->pending_notices_.push_back(json{{"kind", "webProcessRestarted"}, {"reason", notice}});
    // A short pause keeps a page that fails at once from spinning.
    g_timeout_add(
        500,
        +[](gpointer d) -> gboolean {
            auto* s = static_cast<Shell*>(d);
            if (s->view_ && !s->exiting_) {
                log::get(log::kLib)->info("reload {} of {}: loading the page again after its web process ended",
                                          s->restarts_, kMaxRestarts);
                s->load_page();
            }
            return G_SOURCE_REMOVE;
        },
        self);
}

void Shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    std::string u = uri ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) self->load_failed_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document has no listeners of the old one, nor its batch,
        // and holds nothing the old one held at the links' peers.
        self->listeners_.clear();
        self->page_replaced();
        self->page_gone();
        self->had_document_ = true;
        self->page_live_ = true;
        self->answering_since_ = g_get_monotonic_time();
        self->watch_responsiveness();
        if (!main_document_allowed(u)) self->recover_page("the window's document at " + u + " is not the page's");
    }
    if (event == WEBKIT_LOAD_FINISHED && !self->load_failed_ && main_document_allowed(u)) {
        if (self->recoveries_ > 0)
            log::get(log::kLib)->info("the page is back after {} recover{}", self->recoveries_,
                                      self->recoveries_ == 1 ? "y" : "ies");
        self->recoveries_ = 0;
    }
}

// A main-frame load that failed. One cancelled, or refused by the policy
// below, leaves the document that was there; any other would leave the
// window on an error page without the bridge, so the page comes back.
gboolean Shell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
        return FALSE;
    auto* self = static_cast<Shell*>(data);
    self->load_failed_ = true;
    self->recover_page(std::string("the window's load of ") + (uri ? uri : "-") + " failed (" +
                       (error ? error->message : "no reason given") + ")");
    return TRUE;
}

// The window shows the program's own page; a frame inside it may show
// the program's own documents or the update host's (news, FAQ); no
// other address is opened inside it, and the page cannot open windows.
// The navigation decision does not tell the frames apart, so the main
// frame's document is checked again when its response arrives (see
// navigation.hpp). What documents load beside (images, fetches,
// WebSockets) is kept to the same two origins by the content filter.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string u = uri ? uri : "";
        if (!main_document_allowed(u) && !navigation_allowed(u, config::site_update_base())) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string u = uri ? uri : "";
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !main_document_allowed(u)) {
            log::get(log::kLib)->warn("the window's document from {} refused", u);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    log::get(log::kLib)->info("automation: session {} started", webkit_automation_session_get_id(session));
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kExecutable);
    webkit_application_info_set_version(info, version::kMajor, version::kMinor, version::kPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         auto* self = static_cast<Shell*>(d);
                         const char* u = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
                         log::get(log::kLib)->info("automation: session attached to the page ({})", u ? u : "-");
                         if (self->view_ && !self->page_requested_) self->load_page();
                         return self->view_;
                     }),
                     data);
}

}  // namespace zoduraz::app
