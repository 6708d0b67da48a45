#pragma once
// The device side of the mixer: configuration choice (48 kHz preferred),
// the block-size rule with its one fallback to the device's own block size,
// opening input and output streams, and their data and error callbacks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/callbacks.hpp"
#include "desktop/mix.hpp"
#include "desktop/records.hpp"
#include "platform/audio.hpp"

namespace zoduraz::desktop {

namespace audio = platform::audio;

// A value or an error text.
template <class T>
using Result = audio::Outcome<T>;

audio::Config desktop_choose_config(const audio::Config& fallback, const std::vector<audio::ConfigRange>& ranges);
Result<audio::Config> desktop_output_config(const audio::Device& device);

// The fixed block size for a request of `requested` frames (0 = the device's
// own, answered as 0).
std::uint32_t desktop_block_frames(std::uint32_t requested, const audio::BlockSizeRange& range);

Result<std::unique_ptr<audio::Stream>> desktop_open_input_device(const std::shared_ptr<DesktopEngineState>& state,
                                                                 std::size_t index, const audio::Device& device,
                                                                 const audio::Config& config,
                                                                 std::uint32_t requested_frames);
Result<OpenOutput> desktop_open_output_device(const std::shared_ptr<DesktopEngineState>& state, std::size_t output,
                                              const audio::Device& device, const std::string& name,
                                              std::uint32_t requested_frames);

void desktop_input_error_callback(DesktopEngineState& state, std::size_t index, const audio::StreamError& e);
void desktop_output_error_callback(DesktopEngineState& state, std::size_t output, const audio::StreamError& e);

inline const char* output_word(std::size_t output) { return output == 0 ? "PGM" : "PFL"; }

}  // namespace zoduraz::desktop
