#pragma once
// The application's sink as the tests see it: every event emitted through
// the handle is kept (its name, the payload text exactly as emitted, and
// that text read as JSON), and so is every exit request. Waits are bounded.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "support/eventually.hpp"

namespace zoduraz::testing {

struct Event {
    std::string name;     // the event's name ("dhd:event", ...)
    std::string raw;      // the payload text exactly as emitted
    nlohmann::json body;  // `raw` read as JSON (discarded when it is none)
};

class EventRecorder : public AppSink {
public:
    using json = nlohmann::json;

    bool emit(const std::string& event, const json& payload) override {
        Event e;
        e.name = event;
        e.raw = payload.is_string() ? payload.get<std::string>() : payload.dump();
        e.body = json::parse(e.raw, nullptr, false);
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
        return true;
    }
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }

    // -- every event, by position --

    std::size_t mark() {  // the number of events so far
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The bodies, and the payload texts, of the events at or after `mark`.
    std::vector<json> since(std::size_t mark) {
        std::vector<json> out;
        for (auto& e : from(mark)) out.push_back(std::move(e.body));
        return out;
    }
    std::vector<std::string> raw_since(std::size_t mark) {
        std::vector<std::string> out;
        for (auto& e : from(mark)) out.push_back(std::move(e.raw));
        return out;
    }
    // The body of the first event at or after `mark` that satisfies `pred`;
    // null on timeout.
    json wait_for(std::size_t mark, const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds timeout = kWait) {
        return wait_event([&](const Event& e) { return pred(e.body); }, mark, timeout).body;
    }
    std::vector<std::string> names() {  // the names of all events so far
        std::vector<std::string> out;
        for (auto& e : from(0)) out.push_back(std::move(e.name));
        return out;
    }
    std::vector<int> exits() {  // the exit codes asked for so far
        std::lock_guard lock(mutex_);
        return exits_;
    }

    // -- the events of one link, whose bodies name it as "coreId" --

    std::vector<Event> events(const std::string& coreId) {
        std::vector<Event> out;
        for (auto& e : from(0))
            if (of(e, coreId)) out.push_back(std::move(e));
        return out;
    }
    // Waits until `coreId` has at least `count` events; returns them all.
    std::vector<Event> wait_count(const std::string& coreId, std::size_t count,
                                  std::chrono::milliseconds timeout = kWait) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, timeout, [&] {
                return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                              [&](const Event& e) { return of(e, coreId); })) >= count;
            });
        }
        return events(coreId);
    }
    // Waits for an event of `type` for `coreId`; returns it, or an empty Event.
    Event wait_type(const std::string& coreId, const std::string& type, std::chrono::milliseconds timeout = kWait) {
        return wait_event([&](const Event& e) { return of(e, coreId) && e.body.value("type", "") == type; }, 0,
                          timeout);
    }

private:
    static bool of(const Event& e, const std::string& coreId) {
        return e.body.is_object() && e.body.value("coreId", "") == coreId;
    }
    std::vector<Event> from(std::size_t mark) {
        std::lock_guard lock(mutex_);
        return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, events_.size())), events_.end()};
    }
    Event wait_event(const std::function<bool(const Event&)>& pred, std::size_t mark,
                     std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        Event found;
        cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = mark; i < events_.size(); ++i)
                if (pred(events_[i])) {
                    found = events_[i];
                    return true;
                }
            return false;
        });
        return found;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<int> exits_;
};

// An application handle over a recorder of its own.
struct RecordingApp {
    std::shared_ptr<EventRecorder> rec = std::make_shared<EventRecorder>();
    AppHandle app{rec};
};

}  // namespace zoduraz::testing
