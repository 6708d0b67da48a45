#include "desktop/engine.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "base/page_stream.hpp"
#include "desktop/desktop.hpp"
#include "desktop/routing.hpp"
#include "desktop/streams.hpp"

namespace zoduraz::desktop {

namespace audio = platform::audio;

namespace {

// The handle the events go through, filled by desktop_init.
struct DesktopEvents;
AppHandleCell& app_handle_cell() { return module_app_handle<DesktopEvents>(); }

}  // namespace

void desktop_init(const AppHandle& app) { app_handle_cell().set(app); }

double desktop_round_tenth(float value) { return std::round(static_cast<double>(value) * 10.0) / 10.0; }

// A state event and a levels event each hold the whole of what they show:
// one that still waits for the page gives way to a newer one of its kind.
void desktop_emit_event(const nlohmann::json& event) {
    auto app = app_handle_cell().get();
    if (!app) return;
    std::string kind = "state", stream = "desktop:";
    if (event.is_object()) {
        if (auto t = event.find("type"); t != event.end() && t->is_string()) kind = t->get<std::string>();
        if (auto c = event.find("coreId"); c != event.end() && c->is_string()) stream += c->get<std::string>();
    }
    app->emit_snapshot(kEventName, stream, kind, nlohmann::json(base::event_text(event)));
}

namespace {

nlohmann::json strip_json(const DesktopChannel& ch, std::size_t id, bool master, std::uint16_t channels,
                          std::uint32_t rate) {
    return {{"channels", channels},
            {"fader", desktop_round_tenth(ch.fader.load(std::memory_order_relaxed))},
            {"id", id},
            {"label", master ? std::string("Master") : ch.label},
            {"master", master},
            {"offline", ch.offline.load()},
            {"on", ch.on.load(std::memory_order_relaxed)},
            {"pfl", ch.pfl.load(std::memory_order_relaxed)},
            {"rate", rate}};
}

}  // namespace

nlohmann::json desktop_state_snapshot(const std::string& coreId, const EngineStreams* streams, bool scanning,
                                      const std::string& error) {
    if (!streams) {
        return {{"connected", false}, {"coreId", coreId}, {"error", error}, {"scanning", scanning}, {"type", "state"}};
    }
    const DesktopEngineState& st = *streams->state;
    const std::uint16_t pgm_channels = streams->pgm ? streams->pgm->channels : 0;
    const std::uint32_t pgm_rate = streams->pgm ? streams->pgm->rate : 0;
    auto faders = nlohmann::json::array();
    for (std::size_t i = 0; i < st.channels.size(); ++i) {
        const DesktopChannel& ch = *st.channels[i];
        faders.push_back(strip_json(ch, i, false, ch.channels, ch.rate));
    }
    faders.push_back(strip_json(st.master, st.channels.size(), true, pgm_channels, pgm_rate));
    nlohmann::json output = {{"block", st.outputs[0].maxFrames.load()},
                             {"channels", pgm_channels},
                             {"name", streams->pgm ? streams->pgm->name : std::string()},
                             {"rate", pgm_rate}};
    const PflRoute& r = streams->pflRoute;
    std::string route = r.kind == PflRoute::Kind::Off ? "off" : (r.kind == PflRoute::Kind::Open ? "device" : r.reason);
    nlohmann::json pfl = {{"block", st.outputs[1].maxFrames.load()},
                          {"channels", r.kind == PflRoute::Kind::Open ? r.channels : 0},
                          {"name", r.kind == PflRoute::Kind::Off ? std::string() : r.name},
                          {"pgmOnPfl", st.pgmOnPfl.load()},
                          {"rate", r.kind == PflRoute::Kind::Open ? r.rate : 0},
                          {"route", route}};
    return {{"connected", true}, {"coreId", coreId}, {"error", error},    {"faders", faders},
            {"output", output},  {"pfl", pfl},       {"scanning", false}, {"type", "state"}};
}

namespace {

struct InputEntry {
    std::string name;
    std::shared_ptr<audio::Device> device;
    std::optional<audio::Config> config;
};

// What the engine keeps per strip for the meters.
struct StripWatch {
    float shown[2] = {-160.0f, -160.0f};
    double reported[2] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
};

std::optional<OutputsRequest> take_request(DesktopControl& control) {
    PoisonLock lock(control.request_mutex);
    if (lock.poisoned()) return std::nullopt;
    std::optional<OutputsRequest> r;
    r.swap(control.request);
    return r;
}

float meter_target(float p) {
    if (!(p > 1e-8f)) return -160.0f;  // also NaN
    return std::max(20.0f * std::log10(p), -160.0f);
}

}  // namespace

void desktop_engine_thread(const std::string& id, std::shared_ptr<DesktopControl> control, const EmitFn& emit,
                           std::shared_ptr<audio::Host> host) {
    auto logger = log::get(kLogTarget);
    emit(desktop_state_snapshot(id, nullptr, true, ""));
    OutputsRequest request = take_request(*control).value_or(OutputsRequest{});

    auto failed_start = [&](const std::string& text) {
        logger->warn("desktop: engine did not start: {}", text);
        emit(desktop_state_snapshot(id, nullptr, false, text));
    };

    auto inputs = desktop_list_devices(*host, audio::Direction::Input);
    if (!inputs) return failed_start(inputs.error);
    std::vector<InputEntry> entries;
    for (auto& d : *inputs) {
        InputEntry e{d.name, d.device, std::nullopt};
        auto def = d.device->default_config(audio::Direction::Input);
        if (!def) {
            logger->warn("desktop: no input config for {}: {}", d.name, def.error);
        } else {
            auto ranges = d.device->config_ranges(audio::Direction::Input);
            e.config = desktop_choose_config(*def, ranges ? *ranges : std::vector<audio::ConfigRange>{});
        }
        entries.push_back(std::move(e));
    }

    auto state = std::make_shared<DesktopEngineState>();
    for (auto& e : entries) {
        auto ch = std::make_unique<DesktopChannel>();
        ch->label = e.name;
        if (e.config) {
            ch->rate = e.config->rate;
            ch->channels = e.config->channels;
        }
        state->channels.push_back(std::move(ch));
    }
    state->master.label = "Master";
    state->master.on.store(true);

    auto streams = std::make_unique<EngineStreams>(state);
    if (auto err = desktop_open_outputs(*host, *streams, request)) {
        failed_start(*err);
        return;
    }

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const InputEntry& e = entries[i];
        DesktopChannel& ch = *state->channels[i];
        if (!e.config) {
            ch.offline.store(true);
            continue;
        }
        // A rate of 0 would give a resampling step of 0: never opened.
        if (e.config->rate == 0) {
            logger->warn("desktop: could not open {}: {}", e.name, "the device reports a sample rate of 0");
            ch.offline.store(true);
            continue;
        }
        auto opened = desktop_open_input_device(state, i, *e.device, *e.config, request.bufferFrames);
        if (opened) {
            streams->inputStreams.push_back(std::move(*opened.value));
        } else {
            logger->warn("desktop: could not open {}: {}", e.name, opened.error);
            ch.offline.store(true);
        }
    }

    {
        PoisonLock lock(control->engine_mutex);
        if (!lock.poisoned()) control->engine = state;
    }
    emit(desktop_state_snapshot(id, streams.get(), false, ""));

    const std::size_t n = state->channels.size();
    auto strip = [&](std::size_t i) -> DesktopChannel& { return i < n ? *state->channels[i] : state->master; };
    std::vector<StripWatch> watch(n + 1);
    std::vector<bool> last_offline(n + 1);
    for (std::size_t i = 0; i <= n; ++i) last_offline[i] = strip(i).offline.load();
    std::pair<std::uint32_t, std::uint32_t> last_blocks{0, 0};
    // Inputs that hand over more at once than the mixer keeps of an input:
    // told once each, when the figure has held for a round (a delivery comes
    // in blocks, and the round may fall between them).
    std::vector<std::uint32_t> oversize_seen(n, 0);
    std::vector<bool> oversize_told(n, false);
    auto previous = std::chrono::steady_clock::now();

    for (;;) {
        if (control->stop.load()) {
            streams.reset();
            emit(desktop_state_snapshot(id, nullptr, false, ""));
            return;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(40'000'000));
        auto now = std::chrono::steady_clock::now();
        const float dt = std::chrono::duration<float>(now - previous).count();
        previous = now;

        if (auto r = take_request(*control)) {
            if (auto err = desktop_open_outputs(*host, *streams, *r)) {
                logger->warn("desktop: PGM output unavailable, stopping: {}", *err);
                emit(desktop_state_snapshot(id, nullptr, false, *err));
                streams.reset();
                return;
            }
            emit(desktop_state_snapshot(id, streams.get(), false, ""));
        }
        if (state->outputs[0].lost.load()) {
            emit(desktop_state_snapshot(id, nullptr, false, "output-lost"));
            streams.reset();
            return;
        }
        if (state->outputs[1].lost.exchange(false) && streams->pflStream) {
            state->outputs[1].rate.store(0, std::memory_order_release);
            streams->pflStream.reset();
            if (streams->pflRoute.kind == PflRoute::Kind::Open)
                streams->pflRoute = PflRoute::unavailable(streams->pflRoute.name, "lost");
            emit(desktop_state_snapshot(id, streams.get(), false, ""));
        }
        std::vector<bool> offline(n + 1);
        for (std::size_t i = 0; i <= n; ++i) offline[i] = strip(i).offline.load();
        if (offline != last_offline) {
            emit(desktop_state_snapshot(id, streams.get(), false, ""));
            last_offline = offline;
        }
        std::pair<std::uint32_t, std::uint32_t> blocks{state->outputs[0].maxFrames.load(),
                                                       state->outputs[1].maxFrames.load()};
        if (blocks != last_blocks) {
            emit(desktop_state_snapshot(id, streams.get(), false, ""));
            last_blocks = blocks;
        }

        for (std::size_t i = 0; i < n; ++i) {
            if (oversize_told[i]) continue;
            const DesktopChannel& ch = *state->channels[i];
            const std::uint32_t ms = ch.oversizeMs.load(std::memory_order_relaxed);
            if (ms != 0 && ms == oversize_seen[i]) {
                logger->warn(
                    "desktop: input '{}' delivers {} ms of audio at once, of which the mixer keeps at most {} ms: "
                    "it plays in short bursts with silence between them",
                    ch.label, ms, ch.oversizeKeptMs.load(std::memory_order_relaxed));
                oversize_told[i] = true;
            }
            oversize_seen[i] = ms;
        }

        bool changed = false;
        auto levels = nlohmann::json::array();
        for (std::size_t i = 0; i <= n; ++i) {
            DesktopChannel& ch = strip(i);
            StripWatch& w = watch[i];
            double reported[2];
            std::atomic<std::uint32_t>* cells[2] = {&ch.peakL, &ch.peakR};
            for (int side = 0; side < 2; ++side) {
                const float target = meter_target(take_peak(*cells[side]));
                const float fallen = w.shown[side] - 13.333333f * dt;
                float level = fallen > target ? fallen : target;
                if (level < -100.0f) level = -160.0f;
                w.shown[side] = level;
                reported[side] = desktop_round_tenth(level);
            }
            // A NaN last value always differs.
            if (!(reported[0] == w.reported[0]) || !(reported[1] == w.reported[1])) {
                changed = true;
                w.reported[0] = reported[0];
                w.reported[1] = reported[1];
            }
            levels.push_back({reported[0], reported[1]});
        }
        if (changed) emit({{"coreId", id}, {"levels", levels}, {"type", "levels"}});
    }
}

}  // namespace zoduraz::desktop
