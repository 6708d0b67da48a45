#include "ember_client/flat.hpp"

#include "zoduraz_boundary/guarded.hpp"

namespace zoduraz::ember_client {

using zoduraz::boundary::guarded;

namespace {

std::string textOf(const char* s) { return s ? std::string(s) : std::string(); }

ClientRegistry& registry() { return ClientRegistry::instance(); }

}  // namespace

std::shared_ptr<EmberPlusClient> findClient(const std::string& coreId) { return registry().find(coreId); }

void emberSetTimings(const EmberTimings& timings) { registry().setTimings(timings); }

std::size_t emberLiveClients() { return registry().liveClients(); }

}  // namespace zoduraz::ember_client

using namespace zoduraz::ember_client;

extern "C" {

void emberConnect(const char* coreId, const char* addr) {
    if (!coreId || !addr) return;
    guarded([&] { registry().connect(coreId, addr); });
}

void emberDisconnect(const char* coreId) {
    if (!coreId) return;
    guarded([&] { registry().disconnect(coreId); });
}

void emberSetStateCallback(EmberStateCallback callback) {
    guarded([&] {
        if (!callback) return registry().setStateSink(nullptr);
        registry().setStateSink(
            [callback](const std::string& coreId, const std::string& json) { callback(coreId.c_str(), json.c_str()); });
    });
}

void emberSetLogCallback(EmberLogCallback callback) {
    guarded([&] {
        if (!callback) return setLogSink(nullptr);
        setLogSink([callback](int level, const std::string& text) { callback(level, text.c_str()); });
    });
}

void emberSetFader(const char* coreId, std::int32_t ch, double dB) {
    guarded([&] {
        if (auto c = findClient(textOf(coreId))) c->setFader(ch, dB);
    });
}

void emberSetOn(const char* coreId, std::int32_t ch, std::int32_t on) {
    guarded([&] {
        if (auto c = findClient(textOf(coreId))) c->setOn(ch, on != 0);
    });
}

void emberSetPfl(const char* coreId, std::int32_t ch, std::int32_t on) {
    guarded([&] {
        if (auto c = findClient(textOf(coreId))) c->setPfl(ch, on != 0);
    });
}

void emberSetOnMfKey(const char* name) {
    guarded([&] { setOnMfKeyName(textOf(name)); });
}

void emberSetPflMfKey(const char* name) {
    guarded([&] { setPflMfKeyName(textOf(name)); });
}

void emberShutdown() {
    guarded([] { registry().shutdown(); });
}

}  // extern "C"
