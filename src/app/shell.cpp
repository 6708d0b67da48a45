// The shell's life: start (the web view, the page, the window, the setup
// hook, the signals, the event loop), work handed to the main thread and to
// the command thread, and the exit once the page's last calls have run.

#include "app/shell.hpp"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <random>

#include "app/shell_internal.hpp"
#include "base/lifecycle.hpp"
#include "base/log.hpp"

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

}  // namespace

void Shell::init_table(std::function<std::vector<commands::Command>(const commands::ShellServices&)> make_table) {
    commands::ShellServices services;
    std::weak_ptr<Shell> weak = weak_from_this();
    services.show_main_window = [weak](const AppHandle&) {
        auto self = weak.lock();
        if (!self) return commands::CommandResult::fail("main window not found");
        return self->show_main_window();
    };
    dispatcher_ = std::make_unique<commands::Dispatcher>(
        make_table(services), [this](std::function<void()> f) { boost::asio::post(tasks_, std::move(f)); });
}

AppHandle Shell::handle() {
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

void Shell::run() {
    secret_ = random_hex(32);
    commands_.start();
    // The web view first, its content filter compiling while the window
    // is built and the links are set up; the page is asked for at once and
    // loads as soon as the filter is in place, on the event loop. Under
    // automation the page is loaded when the driver's session attaches, so
    // that the driver sees the program from before the page's first step
    // on.
    create_view();
    if (automation_) log::get(log::kLib)->info("automation: the page is loaded when a session attaches");
    else load_page();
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
void Shell::on_main(std::function<void()> fn) { main_queue_.post(std::move(fn)); }

void Shell::request_exit(int code) {
    if (!loop_running_) base::hard_exit(code);
    on_main([this, code] { begin_exit(code); });
}

// Before the end, the page sends what it still holds (a preference
// change inside its debounce, queued saves); the exit follows once the
// command thread has run those saves. A page that does not answer
// within kExitWait is not waited for, nor is a command that does not end.
void Shell::begin_exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    watch_.stop();
    // A program that could not start ends with 101, however it is ended.
    exit_code_ = cannot_start_ ? 101 : code;
    g_timeout_add(
        std::chrono::milliseconds(kExitWait).count(),
        +[](gpointer d) -> gboolean { static_cast<Shell*>(d)->exit_now(static_cast<Shell*>(d)->exit_code_); }, this);
    if (!view_ || cannot_start_ || restarts_.given_up()) {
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
void Shell::exit_after_commands() {
    post_work([this] { on_main([this] { exit_now(exit_code_); }); });
}

// The exit event: the window state saved, the run-event callback (which
// ends the links), the private content filter removed, then the end.
void Shell::exit_now(int code) {
    if (!state_saved_) save_window_state();
    if (hooks_.run_event) hooks_.run_event();
    filter_.remove_private_folder();
    log::get(log::kLib)->info("exiting with code {}", code);
    base::hard_exit(code);
}

// The command thread: synchronous commands one at a time, in order.
void Shell::post_work(std::function<void()> work) { commands_.post(std::move(work)); }

void Shell::post_command(commands::Call call) {
    auto shared = std::make_shared<commands::Call>(std::move(call));
    post_work([this, shared] {
        std::string name = shared->name;
        if (!dispatcher_->invoke_handler(*shared) && shared->respond)
            shared->respond(commands::CommandResult::fail(commands::not_found_text(name)));
    });
}

std::shared_ptr<Shell> make_shell(
    const AppContext& context, std::function<std::vector<commands::Command>(const commands::ShellServices&)> make_table,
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
