#include "desktop/routing.hpp"

#include <map>
#include <set>

#include "base/log.hpp"
#include "desktop/desktop.hpp"

namespace zoduraz::desktop {

std::vector<std::string> desktop_unique_names(const std::vector<std::string>& raw) {
    std::set<std::string> used(raw.begin(), raw.end());
    std::map<std::string, unsigned> counts;
    std::vector<std::string> out;
    out.reserve(raw.size());
    for (const auto& name : raw) {
        auto [it, first] = counts.try_emplace(name, 1);
        if (first) {
            out.push_back(name);
            continue;
        }
        std::string candidate;
        do {
            ++it->second;
            candidate = name + " (" + std::to_string(it->second) + ")";
        } while (used.count(candidate));
        used.insert(candidate);
        out.push_back(std::move(candidate));
    }
    return out;
}

Result<DeviceList> desktop_list_devices(audio::Host& host, audio::Direction direction) {
    auto all = host.devices();
    if (!all) return Result<DeviceList>::fail(all.error);
    std::vector<std::shared_ptr<audio::Device>> kept;
    std::vector<std::string> names;
    for (auto& d : *all) {
        if (!d) continue;
        auto ranges = d->config_ranges(direction);
        if (!ranges || ranges->empty()) continue;
        auto name = d->name();
        if (!name) continue;
        kept.push_back(d);
        names.push_back(*name);
    }
    auto unique = desktop_unique_names(names);
    DeviceList list;
    for (std::size_t i = 0; i < kept.size(); ++i) list.push_back({kept[i], unique[i]});
    return Result<DeviceList>::ok(std::move(list));
}

namespace {

std::optional<std::string> default_output_name(audio::Host& host) {
    auto d = host.default_output_device();
    if (!d) return std::nullopt;
    auto n = d->name();
    if (!n) return std::nullopt;
    return *n;
}

const ListedDevice* find(const DeviceList& list, const std::string& name) {
    for (const auto& d : list)
        if (d.name == name) return &d;
    return nullptr;
}

void close_pfl(EngineStreams& s) {
    s.state->outputs[1].rate.store(0, std::memory_order_release);
    s.pflStream.reset();
}

void log_pgm_on_pfl(bool previous, bool now) {
    if (previous != now) log::get(kLogTarget)->info("desktop: PGM on PFL {}", now ? "on" : "off");
}

}  // namespace

Result<nlohmann::json> desktop_output_devices(audio::Host& host) {
    auto def = default_output_name(host);
    auto list = desktop_list_devices(host, audio::Direction::Output);
    if (!list) return Result<nlohmann::json>::fail(list.error);
    auto out = nlohmann::json::array();
    for (const auto& d : *list) {
        auto config = desktop_output_config(*d.device);
        out.push_back({{"channels", config ? config->channels : 0},
                       {"isDefault", def.has_value() && *def == d.name},
                       {"name", d.name},
                       {"rate", config ? config->rate : 0}});
    }
    return Result<nlohmann::json>::ok(std::move(out));
}

base::ErrorText desktop_open_outputs(audio::Host& host, EngineStreams& streams, const OutputsRequest& request) {
    DesktopEngineState& state = *streams.state;
    log_pgm_on_pfl(state.pgmOnPfl.exchange(request.pgmOnPfl), request.pgmOnPfl);

    auto list = desktop_list_devices(host, audio::Direction::Output);
    if (!list) return list.error;

    const bool keep_pgm = streams.pgm.has_value() && request.pgm == streams.requestedPgm;
    if (!keep_pgm) {
        std::string target;
        if (!request.pgm.empty()) {
            if (!find(*list, request.pgm)) return std::string("pgm-missing");
            target = request.pgm;
        } else {
            auto def = default_output_name(host);
            if (!def || !find(*list, *def)) return std::string("no-output");
            target = *def;
        }
        if (!(streams.pgm && streams.pgm->name == target)) {
            if (streams.pflRoute.kind == PflRoute::Kind::Open && streams.pflRoute.name == target) close_pfl(streams);
            if (streams.pgm) {
                state.outputs[0].rate.store(0, std::memory_order_release);
                streams.pgm.reset();
            }
            const ListedDevice* dev = find(*list, target);
            auto opened = desktop_open_output_device(streams.state, 0, *dev->device, target, request.bufferFrames);
            if (!opened) return opened.error;
            streams.pgm = std::move(*opened.value);
        }
        streams.requestedPgm = request.pgm;
    }

    const std::string pgm_name = streams.pgm ? streams.pgm->name : std::string();
    const std::string& p = request.pfl;
    if (p.empty()) {
        close_pfl(streams);
        streams.pflRoute = PflRoute::off();
    } else if (p == pgm_name) {
        close_pfl(streams);
        streams.pflRoute = PflRoute::unavailable(p, "conflict");
    } else if (!find(*list, p)) {
        close_pfl(streams);
        streams.pflRoute = PflRoute::unavailable(p, "missing");
    } else if (streams.pflStream && streams.pflRoute.kind == PflRoute::Kind::Open && streams.pflRoute.name == p) {
        // The PFL output plays on.
    } else {
        close_pfl(streams);
        const ListedDevice* dev = find(*list, p);
        auto opened = desktop_open_output_device(streams.state, 1, *dev->device, p, request.bufferFrames);
        if (opened) {
            streams.pflStream = std::move(opened->stream);
            streams.pflRoute = PflRoute::open(p, opened->rate, opened->channels);
        } else {
            log::get(kLogTarget)->warn("desktop: PFL output {} did not open: {}", p, opened.error);
            streams.pflRoute = PflRoute::unavailable(p, "failed");
        }
    }
    return std::nullopt;
}

}  // namespace zoduraz::desktop
