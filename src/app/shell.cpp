#include "app/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <future>
#include <random>
#include <mutex>
#include <thread>
#include <vector>

#include "app/assets.hpp"
#include "app/icon.hpp"
#include "app/navigation.hpp"
#include "base/lifecycle.hpp"
#include "base/page_stream.hpp"
#include "base/json_parse.hpp"
#include "base/log.hpp"
#include "base/user_dirs.hpp"
#include "config/site_config.hpp"
#include "app/window_state.hpp"
#include "platform/watchdog.hpp"
#include "zoduraz/version.hpp"

namespace zoduraz::app {

using nlohmann::json;

namespace {

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        std::random_device rd;
        for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string js_literal(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Page-side part of the bridge, injected into the top frame of the app's
// origin only. It keeps the per-launch secret in its closure.
std::string bridge_script(const std::string& secret) {
    return R"JS((function () {
  if (window !== window.top) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zoduraz;
  if (!handler) return;
  var secret = ")JS" + secret + R"JS(";
  var callbacks = new Map();
  var next = 1;
  function transformCallback(fn, once) {
    var id = next++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    var c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    try { c.fn(data); } catch (e) { console.error(e); }
  }
  // The arguments travel as JSON text of their own inside the envelope, so
  // that arguments the back end cannot read (a lone surrogate) still leave
  // the call's ids readable and the call is rejected, never left unanswered.
  function post(m) {
    var args = m.args;
    var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var cmd = String(m.cmd);
    if (cmd.toWellFormed) cmd = cmd.toWellFormed();
    handler.postMessage(JSON.stringify({
      s: secret, o: location.origin, cmd: cmd,
      args: bytes ? null : JSON.stringify(args === undefined ? {} : args), bytes: bytes,
      callback: m.callback, error: m.error
    }));
  }
  Object.defineProperty(window, '__ZODURAZ_IPC__', {
    value: Object.freeze({ post: post, transformCallback: transformCallback,
                           unregisterCallback: unregisterCallback, runCallback: runCallback }),
    writable: false, configurable: false
  });
})();)JS";
}

}  // namespace

class Shell : public std::enable_shared_from_this<Shell> {
public:
    Shell(const AppContext& context, ShellHooks hooks) : context_(context), hooks_(std::move(hooks)) {}

    void init_table(std::function<std::vector<commands::Command>(const commands::ShellServices&)> make_table) {
        commands::ShellServices services;
        std::weak_ptr<Shell> weak = weak_from_this();
        services.show_main_window = [weak](const AppHandle&) {
            auto self = weak.lock();
            if (!self) return commands::CommandResult::fail("main window not found");
            return self->show_main_window();
        };
        dispatcher_ = std::make_unique<commands::Dispatcher>(make_table(services), [this](std::function<void()> f) {
            boost::asio::post(tasks_, std::move(f));
        });
    }

    AppHandle handle() {
        struct Sink : AppSink {
            std::weak_ptr<Shell> shell;
            bool emit(const std::string& event, const json& payload) override {
                return emit_keyed(event, payload, EmitKey{});
            }
            bool emit_keyed(const std::string& event, const json& payload, const EmitKey& key) override {
                auto s = shell.lock();
                if (!s) return false;
                s->queue_emit(event, payload, key);
                return true;
            }
            Backlog backlog(const std::string& stream) const override {
                auto s = shell.lock();
                return s ? s->page_.backlog(stream) : Backlog{};
            }
            void exit(int code) override {
                auto s = shell.lock();
                if (!s) base::hard_exit(code);
                s->request_exit(code);
            }
        };
        auto sink = std::make_shared<Sink>();
        sink->shell = weak_from_this();
        return AppHandle(sink);
    }

    [[noreturn]] void run() {
        secret_ = random_hex(32);
        command_thread_ = std::thread([this] { command_loop(); });
        // The web view first and its page at once: the page's web process
        // starts while the window is built and the links are set up. Nothing
        // of the page runs before the event loop does. Under automation the
        // page is loaded when the driver's session attaches, so that the
        // driver sees the program from before the page's first step on.
        create_view();
        if (automation_)
            log::get(log::kLib)->info("automation: the page is loaded when a session attaches");
        else
            load_page();
        create_window();
        loop_running_ = true;
        if (hooks_.setup) hooks_.setup(handle());
        // SIGTERM, SIGINT and SIGHUP end the program like closing its window,
        // and in a few seconds at most whatever the main thread is doing.
        base::watch_signals([this](int) { request_exit(0); }, std::chrono::seconds(8));
        gtk_main();
        // gtk_main only ends through an exit request, which ends the process.
        base::hard_exit(0);
    }

    // Runs `fn` on the main thread, in order with every other queued item.
    void on_main(std::function<void()> fn) {
        {
            std::lock_guard lock(queue_mutex_);
            main_queue_.push_back(std::move(fn));
            if (flush_scheduled_) return;
            flush_scheduled_ = true;
        }
        auto* self = new std::weak_ptr<Shell>(weak_from_this());
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* weak = static_cast<std::weak_ptr<Shell>*>(data);
                if (auto s = weak->lock()) s->flush_main_queue();
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::weak_ptr<Shell>*>(data); });
    }

    void raise() {
        on_main([this] {
            if (window_) present_window();
        });
    }

    // Unminimize, show and focus "main" (main thread).
    void present_window() {
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }

    // Shows a modal error box on the main thread and waits until it is
    // closed, by the operator or through `control` from another thread.
    void error_box(const std::string& text, const std::string& caption, platform::ErrorBoxControl& control) {
        struct Box {
            std::mutex mutex;
            GtkWidget* dialog = nullptr;
            bool closed = false;
            std::promise<void> done;
            void close() {  // main thread
                std::lock_guard lock(mutex);
                if (closed) return;
                closed = true;
                if (dialog) gtk_widget_destroy(dialog);
                dialog = nullptr;
                done.set_value();
            }
        };
        auto box = std::make_shared<Box>();
        auto finished = box->done.get_future();
        on_main([this, box, text, caption] {
            GtkWidget* dialog = gtk_message_dialog_new(window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr,
                                                       GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                       text.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
            {
                std::lock_guard lock(box->mutex);
                if (box->closed) {
                    gtk_widget_destroy(dialog);
                    return;
                }
                box->dialog = dialog;
            }
            auto* holder = new std::shared_ptr<Box>(box);
            g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer d) {
                                      (*static_cast<std::shared_ptr<Box>*>(d))->close();
                                  }),
                                  holder, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Box>*>(d); },
                                  GConnectFlags(0));
            gtk_widget_show(dialog);
        });
        control.on_close_request([this, box] { on_main([box] { box->close(); }); });
        finished.wait();
    }

private:
    struct Listener {
        uint64_t event_id;
        uint64_t handler;
    };

    void flush_main_queue() {
        std::deque<std::function<void()>> items;
        {
            std::lock_guard lock(queue_mutex_);
            items.swap(main_queue_);
            flush_scheduled_ = false;
        }
        for (auto& item : items) item();
    }

    // -- to the page: answers and events in one stream (page_stream.hpp) --
    // What the page has to take goes out in one evaluation; the next waits
    // until the page has run it, so a page that falls behind holds one
    // batch, snapshots waiting behind it are replaced by newer ones, and the
    // producers of ordered events see their backlog grow.
    // `text`: the value as a JSON text that may stand in a script.
    static std::string run_callback_script(uint64_t callback, const std::string& text) {
        return "window.__ZODURAZ_IPC__&&window.__ZODURAZ_IPC__.runCallback(" + std::to_string(callback) + "," + text +
               ");\n";
    }
    static std::string run_callback_script(uint64_t callback, const json& value) {
        return run_callback_script(callback, js_literal(value));
    }

    // Any thread.
    void answer(uint64_t callback, const json& value) { answer_text(callback, js_literal(value)); }

    // Any thread. `text`: the answer as JSON text (commands::answer_text).
    void answer_text(uint64_t callback, const std::string& text) {
        if (page_.push_script(run_callback_script(callback, text))) on_main([this] { send_to_page(); });
    }

    // Any thread.
    void queue_emit(const std::string& event, const json& payload, const EmitKey& key = {}) {
        if (page_.push_event(event, payload, key)) on_main([this] { send_to_page(); });
    }

    // Main thread.
    void send_to_page() {
        if (page_.batch_out()) {
            // A page that never finishes a batch (gone without a word) is
            // not waited for for ever.
            if (g_get_monotonic_time() - batch_sent_at_ < kPageBatchPatience) return;
            log::get(log::kLib)->warn("the page has not taken its events for {} s; sending the next ones",
                                      kPageBatchPatience / G_USEC_PER_SEC);
            page_.batch_done();
        }
        auto batch = page_.take_batch();
        if (batch.empty()) return;
        std::string script;
        for (auto& item : batch) {
            if (item.event.empty()) {
                script += item.script;
                continue;
            }
            auto it = listeners_.find(item.event);
            if (it == listeners_.end() || it->second.empty()) {
                // A notice waits for the page that can show it.
                if (item.event == kNoticeEvent) pending_notices_.push_back(item.payload);
                continue;
            }
            for (const auto& l : it->second)
                script += run_callback_script(
                    l.handler, json{{"event", item.event}, {"id", l.event_id}, {"payload", item.payload}});
        }
        if (script.empty() || !view_) {
            page_.batch_done();
            return;
        }
        const uint64_t number = ++batch_number_;
        batch_sent_at_ = g_get_monotonic_time();
        auto* done = new std::pair<Shell*, uint64_t>(this, number);
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto [self, number] = *static_cast<std::pair<Shell*, uint64_t>*>(data);
                delete static_cast<std::pair<Shell*, uint64_t>*>(data);
                GError* error = nullptr;
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                    g_object_unref(v);
                if (error) g_error_free(error);
                if (number != self->batch_number_ || !self->page_.batch_out()) return;  // given up on
                self->page_.batch_done();
                self->send_to_page();
            },
            done);
        // Wakes the stream should the page stay silent about a batch.
        if (!patience_timer_)
            patience_timer_ = g_timeout_add_seconds(1, +[](gpointer d) -> gboolean {
                auto* self = static_cast<Shell*>(d);
                if (self->page_.batch_out()) self->send_to_page();
                return G_SOURCE_CONTINUE;
            }, this);
    }

    void request_exit(int code) {
        if (!loop_running_) base::hard_exit(code);
        on_main([this, code] { begin_exit(code); });
    }

    // Before the end, the page sends what it still holds (a preference
    // change inside its debounce, queued saves); the exit follows once the
    // command thread has run those saves. A page that does not answer
    // within two seconds is not waited for.
    void begin_exit(int code) {
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
        g_timeout_add(2000, +[](gpointer d) -> gboolean { static_cast<Shell*>(d)->exit_now(static_cast<Shell*>(d)->exit_code_); }, this);
        if (!view_) {
            exit_after_commands();
            return;
        }
        const char* flush =
            "(function(){try{var p=window.__ZODURAZ_PAGE__;if(p&&p.flushPendingSaves)p.flushPendingSaves();}catch(e){}"
            "return true;})()";
        webkit_web_view_evaluate_javascript(
            view_, flush, -1, nullptr, nullptr, nullptr,
            +[](GObject*, GAsyncResult*, gpointer d) { static_cast<Shell*>(d)->exit_after_commands(); }, this);
    }

    // Every call the page made before this point is in the command queue.
    void exit_after_commands() {
        post_work([this] { on_main([this] { exit_now(exit_code_); }); });
    }

    // The exit event: hooks of the links, the window state, then the end.
    [[noreturn]] void exit_now(int code) {
        if (!state_saved_) save_window_state();
        if (hooks_.exit) hooks_.exit();
        base::run_exit_hooks();
        log::get(log::kLib)->info("exiting with code {}", code);
        base::hard_exit(code);
    }

    commands::CommandResult show_main_window() {
        auto done = std::make_shared<std::promise<commands::CommandResult>>();
        auto result = done->get_future();
        on_main([this, done] {
            if (!window_) {
                done->set_value(commands::CommandResult::fail("main window not found"));
                return;
            }
            present_window();
            platform::mark_main_window_shown();
            log::get(log::kLib)->info("main window shown at the page's request");
            if (!gtk_window_is_active(GTK_WINDOW(window_)))
                log::get(log::kLib)->debug("the window manager has not given the main window focus yet");
            done->set_value(commands::CommandResult::unit());
        });
        return result.get();
    }

    // -- command thread: synchronous commands one at a time, in order --
    void command_loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(command_mutex_);
                command_cv_.wait(lock, [this] { return !commands_.empty(); });
                work = std::move(commands_.front());
                commands_.pop_front();
            }
            work();
        }
    }

    void post_work(std::function<void()> work) {
        {
            std::lock_guard lock(command_mutex_);
            commands_.push_back(std::move(work));
        }
        command_cv_.notify_one();
    }

    void post_command(commands::Call call) {
        auto shared = std::make_shared<commands::Call>(std::move(call));
        post_work([this, shared] {
            std::string name = shared->name;
            if (!dispatcher_->invoke_handler(*shared) && shared->respond)
                shared->respond(commands::CommandResult::fail(commands::not_found_text(name)));
        });
    }

    // -- bridge --
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        static_cast<Shell*>(data)->handle_message(webkit_javascript_result_get_js_value(result));
    }

    bool trusted(const json& msg) {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        std::string page = uri ? uri : "";
        std::string prefix = std::string(kOrigin) + "/";
        if (page.compare(0, prefix.size(), prefix) != 0) return false;
        auto s = msg.find("s");
        if (s == msg.end() || !s->is_string()) return false;
        const std::string& given = s->get_ref<const std::string&>();
        if (given.size() != secret_.size() || CRYPTO_memcmp(given.data(), secret_.data(), secret_.size()) != 0)
            return false;
        auto o = msg.find("o");
        return o != msg.end() && o->is_string() && o->get<std::string>() == kOrigin;
    }

    void handle_message(JSCValue* value) {
        if (!jsc_value_is_string(value)) {
            log::get(log::kLib)->warn("bridge: refused a message that is not a call");
            return;
        }
        char* raw = jsc_value_to_string(value);
        std::string text = raw ? raw : "";
        g_free(raw);
        std::string reason;
        auto parsed = base::parse_json(text, &reason);
        if (!parsed || !parsed->is_object()) {
            log::get(log::kLib)->warn("bridge: refused a message that is not a call ({})",
                                      parsed ? "not an object" : reason);
            return;
        }
        const json& msg = *parsed;
        if (!trusted(msg)) {
            auto o = msg.find("o");
            std::string origin = o != msg.end() && o->is_string() ? o->get<std::string>() : "?";
            log::get(log::kLib)->warn("bridge: refused a call from a frame outside the page (origin {})", origin);
            return;
        }
        // The envelope: the two callback ids first, so that every later fault
        // is answered with a rejection.
        auto id_of = [&msg](const char* key) -> std::optional<uint64_t> {
            auto it = msg.find(key);
            if (it == msg.end() || !it->is_number_unsigned()) return std::nullopt;
            return it->get<uint64_t>();
        };
        auto ok_id = id_of("callback"), err_id = id_of("error");
        if (!ok_id || !err_id) {
            log::get(log::kLib)->warn("bridge: refused a call without callback ids");
            return;
        }
        std::weak_ptr<Shell> weak = weak_from_this();
        auto respond = [weak, ok = *ok_id, err = *err_id](const commands::CommandResult& r) {
            auto self = weak.lock();
            if (!self) return;
            // Written here, in the command layer's one form (members in
            // the order the body gave them).
            self->answer_text(r.ok ? ok : err, commands::answer_text(r));
        };
        auto reject = [&respond](const std::string& why) {
            log::get(log::kLib)->warn("bridge: {}", why);
            respond(commands::CommandResult::fail(why));
        };
        auto cmd_it = msg.find("cmd");
        if (cmd_it == msg.end() || !cmd_it->is_string()) return reject("refused a call whose command is not a text");
        std::string cmd = cmd_it->get<std::string>();
        auto bytes_it = msg.find("bytes");
        if (bytes_it != msg.end() && !bytes_it->is_boolean())
            return reject("refused a call of `" + cmd + "` whose bytes flag is not a flag");
        bool bytes = bytes_it != msg.end() && bytes_it->get<bool>();
        json args = json::object();
        if (!bytes) {
            auto a = msg.find("args");
            if (a != msg.end() && a->is_string()) {
                auto read = base::parse_json(a->get_ref<const std::string&>(), &reason);
                if (!read) return reject("invalid args for command `" + cmd + "`: " + reason);
                args = std::move(*read);
            } else if (a != msg.end() && !a->is_null()) {
                return reject("invalid args for command `" + cmd + "`: not JSON text");
            }
        }

        if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
            respond(event_command(cmd, bytes ? json(nullptr) : args));
            return;
        }
        commands::Call call;
        call.name = cmd;
        call.payload = bytes ? commands::Payload::bytes() : commands::Payload::of(std::move(args));
        call.respond = respond;
        call.app = handle();
        post_command(std::move(call));
    }

    commands::CommandResult event_command(const std::string& cmd, const json& args) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
            return commands::CommandResult::fail("invalid args `event` for command `" + cmd.substr(13) + "`: missing event name");
        std::string event = args["event"].get<std::string>();
        if (!AppHandle::valid_event_name(event))
            return commands::CommandResult::fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        if (cmd == "plugin:event|listen") {
            if (!args.contains("handler") || !args["handler"].is_number_unsigned())
                return commands::CommandResult::fail("invalid args `handler` for command `listen`: expected a callback number");
            uint64_t id = ++next_event_id_;
            listeners_[event].push_back({id, args["handler"].get<uint64_t>()});
            if (event == kNoticeEvent) {
                std::vector<json> notices;
                notices.swap(pending_notices_);
                for (auto& n : notices) queue_emit(event, n);
            }
            return commands::CommandResult::of(id);
        }
        if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
            return commands::CommandResult::fail("invalid args `eventId` for command `unlisten`: expected an event id");
        uint64_t id = args["eventId"].get<uint64_t>();
        auto& list = listeners_[event];
        std::erase_if(list, [id](const Listener& l) { return l.event_id == id; });
        return commands::CommandResult::unit();
    }

    // -- asset scheme --
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Shell*>(data)->serve(request);
    }

    // Frames may come from the page's own origin and from the maker's web
    // host (update_base: the news and FAQ pages); nothing else is remote.
    std::string content_security_policy() const {
        return std::string("default-src 'self'; script-src 'self' ") + inline_script_hashes() +
               "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
               "connect-src 'self'; frame-src 'self' " + config::site_update_base() +
               "; object-src 'none'; base-uri 'self'; form-action 'none'";
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string u = uri ? uri : "";
        std::string prefix = std::string(kOrigin);
        auto not_found = [request] {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
        };
        if (u.compare(0, prefix.size(), prefix) != 0 || (u.size() > prefix.size() && u[prefix.size()] != '/'))
            return not_found();
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = context_.files ? lookup(path ? path : "", *context_.files) : std::nullopt;
        if (!asset) return not_found();
        auto* bytes = new std::string(std::move(asset->bytes));
        GInputStream* stream = g_memory_input_stream_new_from_data(
            bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
        g_object_set_data_full(G_OBJECT(stream), "bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
        webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (asset->mime == "text/html")
            soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
        // The headers replace the response's own, so they carry the type too.
        soup_message_headers_set_content_type(headers, asset->mime.c_str(), nullptr);
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // -- window --
    // The web view with its own context: the asset scheme, the bridge and
    // the settings.
    void create_view() {
        std::string data_dir = base::user_folder("XDG_DATA_HOME", ".local/share").string();
        std::string cache_dir = base::user_folder("XDG_CACHE_HOME", ".cache").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                         "base-cache-directory", cache_dir.c_str(),
                                                                         nullptr);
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

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                             content, "settings", settings, "is-controlled-by-automation",
                                             automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(web);
        g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                               WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                         nullptr);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "permission-request",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                             webkit_permission_request_deny(r);
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             auto* self = static_cast<Shell*>(data);
                             if (self->window_) gtk_window_close(GTK_WINDOW(self->window_));
                         }),
                         this);
    }

    // The window "main", hidden, with the web view in it.
    void create_window() {
        const auto& def = context_.window;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), def.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), def.width, def.height);
        GdkGeometry hints{};
        hints.min_width = def.min_width;
        hints.min_height = def.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window_), def.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window_), def.decorations);
        gtk_widget_set_name(window_, def.label.c_str());
        icon::set_window_icons(GTK_WINDOW(window_));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        restore_window_state();
        // The native window exists from the start, unmapped until the page asks.
        gtk_widget_realize(window_);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                             auto* self = static_cast<Shell*>(d);
                             self->window_ = nullptr;
                             self->view_ = nullptr;
                         }),
                         this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    }

    void restore_window_state() {
        auto states = load_window_states(window_state_path());
        auto it = states.find(context_.window.label);
        if (it == states.end()) return;
        state_ = it->second;
        int w = std::max(state_.width, context_.window.min_width);
        int h = std::max(state_.height, context_.window.min_height);
        gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
        if (state_.x && state_.y) gtk_window_move(GTK_WINDOW(window_), *state_.x, *state_.y);
        if (state_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
        if (state_.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    }

    // The normal size and position, kept while the window is neither
    // maximized nor full screen.
    void capture_geometry() {
        if (!window_ || state_.maximized || state_.fullscreen || !gtk_widget_get_visible(window_)) return;
        int w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        state_.width = w;
        state_.height = h;
        state_.x = x;
        state_.y = y;
    }

    void save_window_state() {
        if (!window_) return;
        capture_geometry();
        if (state_.width <= 0) {
            state_.width = context_.window.width;
            state_.height = context_.window.height;
        }
        auto states = load_window_states(window_state_path());
        states[context_.window.label] = state_;
        if (!save_window_states(window_state_path(), states))
            log::get(log::kLib)->warn("window state could not be saved to {}", window_state_path());
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
        static_cast<Shell*>(data)->capture_geometry();
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
        auto* self = static_cast<Shell*>(data);
        self->state_.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        self->state_.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    // Closing "main" ends the application with code 0: the window goes
    // away at once, the page gets a moment to hand over unsaved settings.
    static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
        auto* self = static_cast<Shell*>(data);
        if (std::string(gtk_widget_get_name(w)) != "main") return FALSE;
        self->save_window_state();
        self->state_saved_ = true;
        gtk_widget_hide(w);
        self->request_exit(0);
        return TRUE;
    }

    // The page's process is gone (a crash, or over its memory limit): the
    // window would keep its last frame and do nothing. The page is loaded
    // anew, which restores and reconnects the surfaces, and tells the
    // operator what happened.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Shell*>(data);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                               : "was ended";
        log::get(log::kLib)->error("the page's web process {}; loading the page again", why);
        if (self->exiting_) return;
        self->listeners_.clear();  // the page that listened is gone
        self->pending_notices_.push_back(
            json{{"kind", "webProcessRestarted"},
                 {"reason", reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory" : "crash"}});
        // A short pause keeps a page that fails at once from spinning.
        g_timeout_add(500, +[](gpointer d) -> gboolean {
            auto* s = static_cast<Shell*>(d);
            if (s->view_ && !s->exiting_) s->load_page();
            return G_SOURCE_REMOVE;
        }, self);
    }

    void load_page() {
        page_requested_ = true;
        webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + context_.window.content).c_str());
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document has no listeners of the old one.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->listeners_.clear();
    }

    // The window shows the program's own page; a frame inside it may show
    // the program's own documents or the update host's (news, FAQ); no
    // other address is opened inside it, and the page cannot open windows.
    // The navigation decision does not tell the frames apart, so the main
    // frame's document is checked again when its response arrives (see
    // navigation.hpp).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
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

    AppContext context_;
    ShellHooks hooks_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
    boost::asio::thread_pool tasks_{4};
    std::string secret_;
    bool automation_ = false;
    bool page_requested_ = false;  // main thread
    std::atomic<bool> loop_running_{false};

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WindowState state_;
    bool state_saved_ = false;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> main_queue_;
    bool flush_scheduled_ = false;

    static constexpr gint64 kPageBatchPatience = 10 * G_USEC_PER_SEC;
    base::PageStream page_;
    uint64_t batch_number_ = 0;  // main thread
    gint64 batch_sent_at_ = 0;   // main thread
    guint patience_timer_ = 0;   // main thread

    std::map<std::string, std::vector<Listener>> listeners_;
    std::vector<json> pending_notices_;  // main thread
    uint64_t next_event_id_ = 0;

    std::mutex command_mutex_;
    std::condition_variable command_cv_;
    std::deque<std::function<void()>> commands_;
    bool exiting_ = false;
    int exit_code_ = 0;
    std::thread command_thread_;
};

std::shared_ptr<Shell> make_shell(const AppContext& context,
                                  std::function<std::vector<commands::Command>(const commands::ShellServices&)> make_table,
                                  ShellHooks hooks) {
    auto shell = std::make_shared<Shell>(context, std::move(hooks));
    shell->init_table(std::move(make_table));
    return shell;
}

void run_shell(const std::shared_ptr<Shell>& shell) { shell->run(); }

void raise_main_window(const std::shared_ptr<Shell>& shell) { shell->raise(); }

void show_error_box(const std::shared_ptr<Shell>& shell, const std::string& text, const std::string& caption,
                    platform::ErrorBoxControl& control) {
    shell->error_box(text, caption, control);
}

}  // namespace zoduraz::app
