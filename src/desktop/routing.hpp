#pragma once
// Device lists with unique names, the output device list of the page, and
// the routing of the engine's PGM and PFL outputs.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.hpp"
#include "desktop/records.hpp"
#include "desktop/streams.hpp"
#include "platform/audio.hpp"

namespace zoduraz::desktop {

struct ListedDevice {
    std::shared_ptr<audio::Device> device;
    std::string name;  // unique within the list
};
using DeviceList = std::vector<ListedDevice>;

// Makes names unique: the second of a name gets "{name} (2)", the third
// "{name} (3)"; a count that gives a name already in use (a generated one
// or a device's own) goes on rising until the name is free.
std::vector<std::string> desktop_unique_names(const std::vector<std::string>& raw);

Result<DeviceList> desktop_list_devices(audio::Host& host, audio::Direction direction);

// The body of `desktop_output_devices`: [{channels, isDefault, name, rate}].
Result<nlohmann::json> desktop_output_devices(audio::Host& host);

// Applies an outputs request on the engine thread; an error text
// ("no-output", "pgm-missing", the listing's or the PGM device's error)
// when no programme output can play.
base::ErrorText desktop_open_outputs(audio::Host& host, EngineStreams& streams, const OutputsRequest& request);

}  // namespace zoduraz::desktop
