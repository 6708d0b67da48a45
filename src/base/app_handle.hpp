#pragma once
// The application handle: the one way the back-end modules talk back to the
// page (events) and end the application. Copies are cheap shared references
// to the same application; every member is callable from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/page_events.hpp"

namespace zoduraz {

using base::Backlog;
using base::EmitKey;

// What a running shell (or a test harness) provides behind the handle.
class AppSink {
public:
    virtual ~AppSink() = default;
    // Delivers `payload` to every page listener of `event`, in call order.
    virtual bool emit(const std::string& event, const nlohmann::json& payload) = 0;
    // The same, as an event of `key.stream` (see page_events.hpp): a
    // snapshot may take the place of an older one that still waits.
    virtual bool emit_keyed(const std::string& event, const nlohmann::json& payload, const EmitKey& key) {
        (void)key;
        return emit(event, payload);
    }
    // What of `stream` the page has not taken yet.
    virtual Backlog backlog(const std::string& stream) const {
        (void)stream;
        return {};
    }
    // Asks the event loop to end the application with `code`.
    virtual void exit(int code) = 0;
};

// Notices for the operator, {"kind": ..., ...}; the shell keeps those sent
// before the page listens and hands them over when it does.
inline constexpr const char* kNoticeEvent = "app:notice";

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppSink> sink) : sink_(std::move(sink)) {}

    // Event names may hold letters, digits, '-', '/', ':' and '_' only.
    static bool valid_event_name(std::string_view name) {
        if (name.empty()) return false;
        for (unsigned char c : name) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '/' || c == ':' || c == '_';
            if (!ok) return false;
        }
        return true;
    }

    // False when the name is not allowed, the handle is empty or delivery failed.
    bool emit(std::string_view event, const nlohmann::json& payload) const {
        if (!sink_ || !valid_event_name(event)) return false;
        return sink_->emit(std::string(event), payload);
    }

    // A whole snapshot of the state of `stream` (the snapshot's `kind`):
    // while an earlier one of the same event, stream and kind still waits
    // for the page, this one takes its place.
    bool emit_snapshot(std::string_view event, std::string_view stream, std::string_view kind,
                       const nlohmann::json& payload) const {
        if (!sink_ || !valid_event_name(event)) return false;
        return sink_->emit_keyed(std::string(event), payload, EmitKey{std::string(stream), std::string(kind)});
    }
    // An event of `stream` that must reach the page, in order with the
    // stream's others; the producer watches `backlog`.
    bool emit_ordered(std::string_view event, std::string_view stream, const nlohmann::json& payload) const {
        if (!sink_ || !valid_event_name(event)) return false;
        return sink_->emit_keyed(std::string(event), payload, EmitKey{std::string(stream), {}});
    }
    Backlog backlog(std::string_view stream) const { return sink_ ? sink_->backlog(std::string(stream)) : Backlog{}; }

    void exit(int code) const;  // defined in app_handle.cpp: falls back to _Exit

    explicit operator bool() const { return static_cast<bool>(sink_); }
    const std::shared_ptr<AppSink>& sink() const { return sink_; }

private:
    std::shared_ptr<AppSink> sink_;
};

// A process-wide write-once cell: the first handle stored stays; later
// attempts are dropped. Readers never block once it is filled.
class AppHandleCell {
public:
    bool set(const AppHandle& handle) {
        std::lock_guard lock(mutex_);
        if (filled_.load(std::memory_order_relaxed)) return false;
        handle_ = handle;
        filled_.store(true, std::memory_order_release);
        return true;
    }
    std::optional<AppHandle> get() const {
        if (!filled_.load(std::memory_order_acquire)) return std::nullopt;
        return handle_;
    }

private:
    mutable std::mutex mutex_;
    std::atomic<bool> filled_{false};
    AppHandle handle_;
};

// The cell of one module's handle, `Module` being a type the module names
// it by: filled by the module's start, read by its emitters. Made at first
// use and never destroyed, since a module's threads may still emit while
// the process ends.
template <class Module>
AppHandleCell& module_app_handle() {
    static auto* cell = new AppHandleCell();
    return *cell;
}

}  // namespace zoduraz
