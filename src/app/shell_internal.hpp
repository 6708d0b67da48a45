#pragma once
// The shell's parts, shared by its files and by nothing else:
//   shell.cpp   start, the main-thread queue, the command thread, the exit
//   bridge.cpp  the page's calls, the back end's answers and events, the
//               listeners and the per-launch secret
//   scheme.cpp  the asset scheme and the page's content security policy
//   view.cpp    the web view: its context, its page and what it may load
//   filter.cpp  the web view's content filter: where its compiled form is
//               kept, and the window's word when it cannot be kept anywhere
//   window.cpp  the window "main", its saved state and the error box
// The states the shell goes through: state.md.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "app/shell.hpp"
#include "app/window_state.hpp"
#include "base/app_handle.hpp"
#include "base/page_stream.hpp"
#include "commands/dispatcher.hpp"
#include "platform/watchdog.hpp"

namespace zoduraz::app {

// A value as script text: JSON with every character beyond ASCII escaped
// and invalid UTF-8 replaced.
std::string js_literal(const nlohmann::json& value);

// Page-side part of the bridge, injected into the top frame of the app's
// origin only. It keeps the per-launch secret in its closure.
std::string bridge_script(const std::string& secret);

// The compiled content filter's identifier for `rules`: its name and the
// SHA-256 of the rules' text, so that a changed rule set never takes the
// filter of the old one.
std::string filter_identifier(const std::string& rules);

class Shell : public std::enable_shared_from_this<Shell> {
public:
    Shell(const AppContext& context, ShellHooks hooks) : context_(context), hooks_(std::move(hooks)) {}

    void init_table(std::function<std::vector<commands::Command>(const commands::ShellServices&)> make_table);
    AppHandle handle();
    [[noreturn]] void run();

    void on_main(std::function<void()> fn);

    void raise();
    void present_window();
    void error_box(const std::string& text, const std::string& caption, platform::ErrorBoxControl& control);

private:
    struct Listener {
        uint64_t event_id;
        uint64_t handler;
    };

    // -- lifecycle (shell.cpp) --
    void flush_main_queue();
    void request_exit(int code);
    void begin_exit(int code);
    void exit_after_commands();
    [[noreturn]] void exit_now(int code);
    void command_loop();
    void post_work(std::function<void()> work);
    void post_command(commands::Call call);

    // -- bridge (bridge.cpp) --
    static std::string callback_element(uint64_t callback, const std::string& text);
    void answer(uint64_t callback, const nlohmann::json& value);
    void answer_text(uint64_t callback, const std::string& text);
    void queue_emit(const std::string& event, const nlohmann::json& payload, const EmitKey& key = {});
    void deliver_batch(uint64_t number, std::vector<base::PageStream::Item> batch);
    void page_replaced();
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    bool trusted(const nlohmann::json& msg);
    void handle_message(JSCValue* value);
    commands::CommandResult event_command(const std::string& cmd, const nlohmann::json& args);

    // -- asset scheme (scheme.cpp) --
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    std::string content_security_policy() const;
    void serve(WebKitURISchemeRequest* request);

    // -- web view (view.cpp) --
    void create_view();
    void load_page();
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    void watch_responsiveness();
    void heartbeat();
    static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data);
    void note_unresponsive(gint64 since);
    void note_responsive();
    void note_answered();
    void end_unresponsive();
    void page_gone();
    void give_up_page(const char* why);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
    void recover_page(const std::string& why);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

    // -- content filter (filter.cpp) --
    struct FilterJob {
        std::string rules;
        std::string id;
        std::string folder;                 // the cache folder's store
        std::vector<std::string> bases;     // where a private folder may go, in order
        std::string private_folder;         // this run's, while it holds the filter
        std::vector<std::string> failures;  // "folder (reason)" of each that could not
    };
    void prepare_filter();
    static void on_filter_loaded(GObject* store, GAsyncResult* result, gpointer data);
    void compile_filter(WebKitUserContentFilterStore* store);
    static void on_filter_saved(GObject* store, GAsyncResult* result, gpointer data);
    void next_filter_folder();
    void forget_other_filters(WebKitUserContentFilterStore* store);
    void use_filter(WebKitUserContentFilter* filter);
    void remove_private_filter();

    // -- window (window.cpp) --
    void create_window();
    void restore_window_state();
    void capture_geometry();
    void save_window_state();
    commands::CommandResult show_main_window();
    void show_cannot_start(const std::string& heading, const std::string& text);
    void show_in_window(const std::string& heading, const std::string& text);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data);
    static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data);

    AppContext context_;
    ShellHooks hooks_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
    boost::asio::thread_pool tasks_{4};
    std::string secret_;
    bool automation_ = false;
    bool page_requested_ = false;  // main thread
    // The content filter is in the view; a load asked for before waits.
    bool filter_ready_ = false;          // main thread
    bool load_waiting_ = false;          // main thread
    std::unique_ptr<FilterJob> filter_;  // main thread
    // The window says the program cannot start; its end is 101.
    bool cannot_start_ = false;  // main thread
    // The window's current load failed; recoveries since the page last
    // loaded whole (bounded by kMaxRecoveries).
    static constexpr int kMaxRecoveries = 3;
    bool load_failed_ = false;  // main thread
    int recoveries_ = 0;        // main thread
    // The page's web process not answering for this long is ended and the
    // page loaded again: longer than a stall the program rides out (a page
    // busy for 14 s under a flood of events takes them up again as it is),
    // short enough that a page that hangs at start-up is back, reloaded
    // and shown, inside the start-up watchdog's 45 s.
    static constexpr guint kUnresponsiveSeconds = 20;
    bool page_live_ = false;           // main thread: a document committed, its process running
    guint heartbeat_timer_ = 0;        // main thread
    uint64_t probes_sent_ = 0;         // main thread
    uint64_t probe_number_ = 0;        // main thread: the question not yet answered, 0 none
    gint64 probe_sent_at_ = 0;         // main thread
    gint64 unresponsive_since_ = 0;    // main thread: 0 while the process answers
    bool ended_unresponsive_ = false;  // main thread: the process was ended for it
    // A document of the page has been there since its process last ended:
    // the links have something to let go of when it goes.
    bool had_document_ = false;  // main thread
    // The page loaded again after its web process ended, in a row: reset
    // once a page has answered every question for kSteadySeconds. Past
    // kMaxRestarts the page is not loaded again and the window says why.
    static constexpr int kMaxRestarts = 3;
    static constexpr gint64 kSteadySeconds = 60;
    int restarts_ = 0;            // main thread
    gint64 answering_since_ = 0;  // main thread: since when the process answers
    bool page_given_up_ = false;  // main thread
    std::atomic<bool> loop_running_{false};

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WindowState state_;
    bool state_saved_ = false;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> main_queue_;
    bool flush_scheduled_ = false;

    // What the page has still to take (any thread pushes), and the
    // hand-over, the only one that takes from it (page_stream.hpp): the
    // shell is its sink and its timer.
    base::PageStream page_;
    base::PageHandOver hand_over_{page_, [this](uint64_t number, std::vector<base::PageStream::Item> batch) {
                                      deliver_batch(number, std::move(batch));
                                  }};  // main thread
    guint patience_timer_ = 0;         // main thread: ticks the hand-over

    std::map<std::string, std::vector<Listener>> listeners_;
    std::vector<nlohmann::json> pending_notices_;  // main thread
    uint64_t next_event_id_ = 0;

    std::mutex command_mutex_;
    std::condition_variable command_cv_;
    std::deque<std::function<void()>> commands_;
    bool exiting_ = false;
    int exit_code_ = 0;
    std::thread command_thread_;
};

}  // namespace zoduraz::app
