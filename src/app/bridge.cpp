// The bridge between the page and the back end: the page's calls, checked
// against the origin and the per-launch secret, go to the command thread;
// answers and events go back to the page in batches, events to the
// listeners the page registered.

#include <openssl/crypto.h>

#include <optional>

#include "app/shell_internal.hpp"
#include "base/json_parse.hpp"
#include "base/log.hpp"

namespace zoduraz::app {

using nlohmann::json;

namespace {
// The one function every batch is handed to, as its argument `batch`.
constexpr const char* kRunBatch = "window.__ZODURAZ_IPC__ && window.__ZODURAZ_IPC__.runBatch(batch);";
}  // namespace

std::string js_literal(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

// Page-side part of the bridge, injected into the top frame of the app's
// origin only. It keeps the per-launch secret in its closure.
std::string bridge_script(const std::string& secret) {
    return R"JS((function () {
  if (window !== window.top) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.zoduraz;
  if (!handler) return;
  var secret = ")JS" +
           secret + R"JS(";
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
  // A batch: the JSON text of [[callback, value], ...], run in its order.
  function runBatch(text) {
    var items = JSON.parse(text);
    for (var i = 0; i < items.length; i++) runCallback(items[i][0], items[i][1]);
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
                           unregisterCallback: unregisterCallback, runCallback: runCallback,
                           runBatch: runBatch }),
    writable: false, configurable: false
  });
})();)JS";
}

// To the page: answers and events in one stream (page_stream.hpp), the
// answers ahead of the events that wait.
// What the page has to take goes out in one call; the next waits until
// the page has run it, so a page that falls behind holds one batch,
// snapshots waiting behind it are replaced by newer ones, and the
// producers of ordered events see their backlog grow. A batch travels as
// data (the JSON text of [[callback, value], ...]) to one function of the
// bridge, never as a script of its own: every script evaluated is
// compiled and its code kept, which under a flood grows the web process.
// `text`: the value as JSON text.
std::string Shell::callback_element(uint64_t callback, const std::string& text) {
    return "[" + std::to_string(callback) + "," + text + "]";
}

// Any thread.
void Shell::answer(uint64_t callback, const json& value) { answer_text(callback, js_literal(value)); }

// Any thread. `text`: the answer as JSON text (commands::answer_text).
void Shell::answer_text(uint64_t callback, const std::string& text) {
    if (page_.push_script(callback_element(callback, text))) on_main([this] { hand_over_.offer(); });
}

// Any thread.
void Shell::queue_emit(const std::string& event, const json& payload, const EmitKey& key) {
    if (page_.push_event(event, payload, key)) on_main([this] { hand_over_.offer(); });
}

// Main thread: the hand-over's sink (page_stream.hpp). Batch `number`, as
// the text of its listeners' callbacks, to the page's one function; the
// hand-over hears when the page has run it, and takes the next batch itself.
// A page still running its last batch is never handed another, however
// long it takes: the hand-over gives this sink nothing then, and only a new
// document (`page_replaced`) ends the wait.
void Shell::deliver_batch(uint64_t number, std::vector<PageStream::Item> batch) {
    std::string text = "[";
    auto add = [&text](const std::string& element) {
        if (text.size() > 1) text += ',';
        text += element;
    };
    for (auto& item : batch) {
        if (item.event.empty()) {
            add(item.script);
            continue;
        }
        auto it = listeners_.find(item.event);
        if (it == listeners_.end() || it->second.empty()) {
            // A notice waits for the page that can show it.
            if (item.event == kNoticeEvent) pending_notices_.push_back(item.payload);
            continue;
        }
        for (const auto& l : it->second)
            add(callback_element(
                l.handler, js_literal(json{{"event", item.event}, {"id", l.event_id}, {"payload", item.payload}})));
    }
    text += ']';
    if (text.size() == 2 || !view_) {
        hand_over_.ran(number);
        return;
    }
    auto* done = new std::pair<Shell*, uint64_t>(this, number);
    // The answers' texts are JSON written by us with ill-formed UTF-8
    // replaced; a GVariant string must be well-formed all the same.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        text = valid;
        g_free(valid);
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
    // Held here, whether or not the view takes a reference of its own.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(
        view_, kRunBatch, -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto [self, number] = *static_cast<std::pair<Shell*, uint64_t>*>(data);
            delete static_cast<std::pair<Shell*, uint64_t>*>(data);
            GError* error = nullptr;
            if (JSCValue* v =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
                g_object_unref(v);
            if (error) g_error_free(error);
            // The batch of a document given up is ignored there.
            self->hand_over_.ran(number);
        },
        done);
    g_variant_unref(arguments);
    // The hand-over's clock of patience, which says once per batch that
    // the page is not keeping up.
    if (!patience_timer_)
        patience_timer_ = g_timeout_add_seconds(
            1,
            +[](gpointer d) -> gboolean {
                static_cast<Shell*>(d)->hand_over_.tick();
                return G_SOURCE_CONTINUE;
            },
            this);
}

// Main thread. The document that had the batch in hand is gone (another
// one committed, or its web process ended): that batch will never be run.
// The hand-over gives it up, ignores its late answer should one come, and
// hands the new document what waits. `document` is the new document's
// number (`documents_` as its commit, or the process's end, counted it); the
// hand-over ignores the number of the one it serves.
void Shell::page_replaced(uint64_t document) { hand_over_.replaced(document); }

void Shell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    static_cast<Shell*>(data)->handle_message(webkit_javascript_result_get_js_value(result));
}

bool Shell::trusted(const json& msg) {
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

void Shell::handle_message(JSCValue* value) {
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

commands::CommandResult Shell::event_command(const std::string& cmd, const json& args) {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return commands::CommandResult::fail("invalid args `event` for command `" + cmd.substr(13) +
                                             "`: missing event name");
    std::string event = args["event"].get<std::string>();
    if (!AppHandle::valid_event_name(event))
        return commands::CommandResult::fail(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (cmd == "plugin:event|listen") {
        if (!args.contains("handler") || !args["handler"].is_number_unsigned())
            return commands::CommandResult::fail(
                "invalid args `handler` for command `listen`: expected a callback number");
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

}  // namespace zoduraz::app
