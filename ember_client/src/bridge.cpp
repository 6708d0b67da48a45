#include "ember_client/bridge.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "zoduraz_text/json_string.hpp"
#include "ember_client/log.hpp"

namespace zoduraz::ember_client {

namespace {

std::atomic<EmberStateCallback> registeredStateCallback{nullptr};

// Never destroyed: workers may still report while the process ends.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<EmberPlusClient>> clients;
    EmberTimings timings;
    bool shutDown = false;

    // Clients being stopped off the command thread, oldest first.
    std::condition_variable retireChanged;
    std::deque<std::shared_ptr<EmberPlusClient>> retiring;
    std::size_t stopping = 0;  // taken by the retirer, not yet joined
    std::thread retirer;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

void retireLoop() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    for (;;) {
        r.retireChanged.wait(lock, [&] { return !r.retiring.empty() || r.shutDown; });
        if (r.retiring.empty()) return;
        auto client = std::move(r.retiring.front());
        r.retiring.pop_front();
        ++r.stopping;
        lock.unlock();
        try {
            client->stop();
        } catch (...) {}
        client.reset();
        lock.lock();
        --r.stopping;
        r.retireChanged.notify_all();
    }
}

// Mutes the client and hands it to the retirer; the caller holds r.mutex.
void retireLocked(Registry& r, std::shared_ptr<EmberPlusClient> client) {
    client->requestStop();
    r.retiring.push_back(std::move(client));
    if (!r.retirer.joinable()) r.retirer = std::thread(retireLoop);
    r.retireChanged.notify_all();
}

std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }

void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) v = -160.0;
    char buf[32];
    // Like "%g" in the classic locale, whatever the process locale is.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
}

void appendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

std::shared_ptr<EmberPlusClient> findClient(const std::string& coreId) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.clients.find(coreId);
    return it == r.clients.end() ? nullptr : it->second;
}

// Writes the members of one JSON object in turn; the object is closed by close().
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ObjectWriter& text(const char* key, const std::string& v) {
        name(key);
        text::append_json_string(out_, v);
        return *this;
    }
    ObjectWriter& flag(const char* key, bool v) {
        name(key);
        appendBool(out_, v);
        return *this;
    }
    ObjectWriter& number(const char* key, double v) {
        name(key);
        appendNumber(out_, v);
        return *this;
    }
    ObjectWriter& integer(const char* key, long long v) {
        name(key);
        out_ += std::to_string(v);
        return *this;
    }
    // The key of a member whose value the caller writes itself.
    std::string& raw(const char* key) {
        name(key);
        return out_;
    }
    void close() { out_ += '}'; }

private:
    void name(const char* key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

std::string buildStateJson(const std::string& coreId, const std::vector<EmberChannelState>& channels, bool connected,
                           bool scanning, const std::string& status, const DeviceIdentity& identity) {
    std::string o;
    o.reserve(64 + 64 * channels.size());
    ObjectWriter state(o);
    state.text("type", "state")
        .text("coreId", coreId)
        .flag("connected", connected)
        .flag("scanning", scanning)
        .text("error", status)
        .text("vendor", vendorName(identity.vendor))
        .text("company", identity.company)
        .text("product", identity.product)
        .text("fwVersion", identity.fwVersion);
    std::string& faders = state.raw("faders");
    faders += '[';
    bool first = true;
    for (const EmberChannelState& c : channels) {
        if (!first) faders += ',';
        first = false;
        ObjectWriter(faders)
            .integer("id", c.id)
            .text("label", c.label)
            .number("fader", c.fader)
            .flag("on", c.on)
            .flag("pfl", c.pfl)
            .number("faderMin", c.faderMin)
            .number("faderMax", c.faderMax)
            .flag("faderWritable", c.faderWritable)
            .flag("onWritable", c.onWritable)
            .flag("pflWritable", c.pflWritable)
            .close();
    }
    faders += ']';
    state.close();
    return o;
}

std::string buildBoundedStateJson(const std::string& coreId, const std::vector<EmberChannelState>& channels,
                                  bool connected, bool scanning, const std::string& status,
                                  const DeviceIdentity& identity, std::size_t maxBytes, std::size_t* kept) {
    std::string all = buildStateJson(coreId, channels, connected, scanning, status, identity);
    if (all.size() <= maxBytes || channels.empty()) {
        if (kept) *kept = channels.size();
        return all;
    }
    // The longest prefix of channels that fits, by halving.
    std::size_t lo = 0, hi = channels.size();
    std::string best = buildStateJson(coreId, {}, connected, scanning, status, identity);
    while (hi - lo > 1) {
        std::size_t mid = lo + (hi - lo) / 2;
        std::vector<EmberChannelState> part(channels.begin(), channels.begin() + static_cast<std::ptrdiff_t>(mid));
        std::string text = buildStateJson(coreId, part, connected, scanning, status, identity);
        if (text.size() <= maxBytes) {
            lo = mid;
            best = std::move(text);
        } else {
            hi = mid;
        }
    }
    if (kept) *kept = lo;
    return best;
}

void emberSetTimings(const EmberTimings& timings) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.timings = timings;
}

std::size_t emberLiveClients() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.clients.size() + r.retiring.size() + r.stopping;
}

}  // namespace zoduraz::ember_client

using namespace zoduraz::ember_client;

extern "C" {

void emberConnect(const char* coreId, const char* addr) {
    if (!coreId || !addr) return;
    try {
        auto& r = registry();
        const std::string id(coreId);
        EmberTimings timings;
        {
            std::lock_guard lock(r.mutex);
            if (r.shutDown) return;
            timings = r.timings;
        }
        auto client = std::make_shared<EmberPlusClient>(id, std::string(addr), timings);
        std::weak_ptr<EmberPlusClient> weak = client;
        auto leftOut = std::make_shared<std::atomic<std::size_t>>(0);
        client->setStateCallback([id, weak, leftOut](const std::vector<EmberChannelState>& channels, bool connected,
                                                     bool scanning, const std::string& status) {
            EmberStateCallback cb = registeredStateCallback.load();
            if (!cb) return;
            DeviceIdentity identity;
            if (auto strong = weak.lock()) identity = strong->deviceIdentity();
            std::size_t kept = 0;
            const std::string json =
                buildBoundedStateJson(id, channels, connected, scanning, status, identity, kMaxStateEventBytes, &kept);
            const std::size_t cut = channels.size() - kept;
            if (leftOut->exchange(cut) != cut && cut > 0) {
                const std::string text = "EmberPlus: " + std::to_string(cut) + " of " +
                                         std::to_string(channels.size()) + " channels left out of the state of " + id +
                                         ": over " + std::to_string(kMaxStateEventBytes >> 20) + " MiB";
                logLine(kLogWarn, text);
            }
            cb(id.c_str(), json.c_str());
        });
        std::shared_ptr<EmberPlusClient> old;
        {
            std::lock_guard lock(r.mutex);
            if (r.shutDown) return;
            auto& slot = r.clients[id];
            old = std::move(slot);
            slot = client;
        }
        // The old client says nothing more: a late "Disconnected" of it must
        // not land on the new link's surface.
        if (old) old->mute();
        client->start();
        if (old) {
            std::lock_guard lock(r.mutex);
            retireLocked(r, std::move(old));
        }
    } catch (...) {}
}

void emberDisconnect(const char* coreId) {
    if (!coreId) return;
    try {
        auto& r = registry();
        std::shared_ptr<EmberPlusClient> old;
        {
            std::lock_guard lock(r.mutex);
            auto it = r.clients.find(coreId);
            if (it == r.clients.end()) return;
            old = std::move(it->second);
            r.clients.erase(it);
        }
        old->mute();
        std::lock_guard lock(r.mutex);
        retireLocked(r, std::move(old));
    } catch (...) {}
}

void emberSetStateCallback(EmberStateCallback callback) { registeredStateCallback.store(callback); }

// The log callback is the library's log sink.
void emberSetLogCallback(EmberLogCallback callback) {
    try {
        if (!callback) return setLogSink(nullptr);
        setLogSink([callback](int level, const std::string& text) { callback(level, text.c_str()); });
    } catch (...) {}
}

void emberSetFader(const char* coreId, std::int32_t ch, double dB) {
    try {
        if (auto c = findClient(textOf(coreId))) c->setFader(ch, dB);
    } catch (...) {}
}

void emberSetOn(const char* coreId, std::int32_t ch, std::int32_t on) {
    try {
        if (auto c = findClient(textOf(coreId))) c->setOn(ch, on != 0);
    } catch (...) {}
}

void emberSetPfl(const char* coreId, std::int32_t ch, std::int32_t on) {
    try {
        if (auto c = findClient(textOf(coreId))) c->setPfl(ch, on != 0);
    } catch (...) {}
}

void emberSetOnMfKey(const char* name) {
    try {
        setOnMfKeyName(textOf(name));
    } catch (...) {}
}

void emberSetPflMfKey(const char* name) {
    try {
        setPflMfKeyName(textOf(name));
    } catch (...) {}
}

void emberShutdown() {
    try {
        auto& r = registry();
        std::map<std::string, std::shared_ptr<EmberPlusClient>> all;
        std::thread retirer;
        {
            std::lock_guard lock(r.mutex);
            r.shutDown = true;
            all.swap(r.clients);
            retirer = std::move(r.retirer);
            r.retireChanged.notify_all();
        }
        // Every worker is told first, so they all end side by side.
        for (auto& [id, c] : all) {
            c->mute();
            c->requestStop();
        }
        for (auto& [id, c] : all) {
            try {
                c->stop();
            } catch (...) {}
        }
        all.clear();
        // The retirer finishes what it was handed, then ends.
        if (retirer.joinable()) retirer.join();
    } catch (...) {}
}

}  // extern "C"
