#include "desktop/streams.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/log.hpp"
#include "desktop/desktop.hpp"
#include "desktop/formats.hpp"

namespace zoduraz::desktop {

using audio::SampleFormat;

namespace {

int channel_score(std::uint16_t channels) {
    if (channels == 2) return 30;
    if (channels > 2) return 20;
    return 10;
}

int format_score(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
            return 3;
        case SampleFormat::I32:
        case SampleFormat::F64:
            return 2;
        case SampleFormat::I16:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

audio::Config desktop_choose_config(const audio::Config& fallback, const std::vector<audio::ConfigRange>& ranges) {
    if (fallback.rate == 48000) return fallback;
    const audio::ConfigRange* best = nullptr;
    int best_score = -1;
    for (const auto& r : ranges) {
        if (!(r.min_rate <= 48000 && 48000 <= r.max_rate)) continue;
        int score = channel_score(r.channels) + format_score(r.format);
        if (score >= best_score) {  // the last of equal scores wins
            best = &r;
            best_score = score;
        }
    }
    if (!best) return fallback;
    return audio::Config{best->channels, 48000, best->format, best->block};
}

Result<audio::Config> desktop_output_config(const audio::Device& device) {
    auto def = device.default_config(audio::Direction::Output);
    if (!def) return Result<audio::Config>::fail(def.error);
    auto ranges = device.config_ranges(audio::Direction::Output);
    std::vector<audio::ConfigRange> list;
    if (ranges) list = *ranges;
    return Result<audio::Config>::ok(desktop_choose_config(*def, list));
}

std::uint32_t desktop_block_frames(std::uint32_t requested, const audio::BlockSizeRange& range) {
    if (requested == 0) return 0;
    if (range.known && range.max >= range.min && range.max != 0) {
        std::uint32_t lo = std::max<std::uint32_t>(range.min, 1);
        return requested < lo ? lo : std::min(requested, range.max);
    }
    return requested;
}

void desktop_input_error_callback(DesktopEngineState& state, std::size_t index, const audio::StreamError& e) {
    log::get(kLogTarget)->warn("desktop: input {} error: {}", index, e.text);
    if (e.device_gone && index < state.channels.size()) state.channels[index]->offline.store(true);
}

void desktop_output_error_callback(DesktopEngineState& state, std::size_t output, const audio::StreamError& e) {
    log::get(kLogTarget)->warn("desktop: {} output error: {}", output_word(output), e.text);
    if (e.device_gone) state.outputs[output].lost.store(true);
}

// -- building and opening --

namespace {

Result<std::unique_ptr<audio::Stream>> desktop_build_input_stream(const audio::Device& device,
                                                                  const audio::StreamConfig& sc, SampleFormat format,
                                                                  const std::shared_ptr<DesktopEngineState>& state,
                                                                  std::size_t index) {
    auto capture = std::make_shared<InputCaptureState>(index, sc.rate);
    const std::size_t width = std::max<std::size_t>(sc.channels, 1);
    auto data = with_format(format, [&]<SampleFormat F>() -> audio::InputData {
        return [capture, state, width](const void* d, std::size_t samples) {
            desktop_input_callback<F>(*capture, *state, width, d, samples);
        };
    });
    auto err = [state, index](const audio::StreamError& e) { desktop_input_error_callback(*state, index, e); };
    return device.build_input_stream(sc, format, std::move(data), std::move(err));
}

Result<std::unique_ptr<audio::Stream>> desktop_build_output_stream(const audio::Device& device,
                                                                   const audio::StreamConfig& sc, SampleFormat format,
                                                                   const std::shared_ptr<DesktopEngineState>& state,
                                                                   std::size_t output) {
    auto mix = std::make_shared<OutputMixState>(output, state->channels.size());
    const std::size_t width = std::max<std::size_t>(sc.channels, 1);
    auto data = with_format(format, [&]<SampleFormat F>() -> audio::OutputData {
        return [mix, state, width](void* d, std::size_t samples) {
            desktop_output_callback<F>(*mix, *state, width, d, samples);
        };
    });
    auto err = [state, output](const audio::StreamError& e) { desktop_output_error_callback(*state, output, e); };
    return device.build_output_stream(sc, format, std::move(data), std::move(err));
}

// Builds at the fixed block size for `requested`, and once more at the
// device's own block size when the device refuses it.
template <class Build>
Result<std::unique_ptr<audio::Stream>> build_with_fallback(const audio::Config& config, std::uint32_t requested,
                                                           Build&& build, const std::string& who_refused) {
    audio::StreamConfig sc{config.channels, config.rate, 0};
    if (requested == 0) return build(sc);
    sc.fixed_frames = desktop_block_frames(requested, config.block);
    auto first = build(sc);
    if (first) return first;
    log::get(kLogTarget)
        ->warn("desktop: {} refused {} frames ({}); opening at its own block size", who_refused, requested,
               first.error);
    sc.fixed_frames = 0;
    return build(sc);
}

// What the audio threads got, told once per process: where the system does
// not allow real-time scheduling they run on at normal priority, and a busy
// machine may starve them (the programme then drops out).
void note_scheduling(const audio::Stream& stream) {
    static std::atomic<bool> told_normal{false}, told_realtime{false};
    const platform::Scheduling s = stream.scheduling();
    if (!s.asked) return;
    if (s.realtime) {
        if (!told_realtime.exchange(true))
            log::get(kLogTarget)->info("desktop: audio threads at {}", platform::describe(s));
    } else if (!told_normal.exchange(true)) {
        log::get(kLogTarget)
            ->warn(
                "desktop: audio threads at normal priority, not real-time: {}; when other work keeps the "
                "processors busy, the outputs may drop out",
                s.why_not);
    }
}

}  // namespace

Result<std::unique_ptr<audio::Stream>> desktop_open_input_device(const std::shared_ptr<DesktopEngineState>& state,
                                                                 std::size_t index, const audio::Device& device,
                                                                 const audio::Config& config,
                                                                 std::uint32_t requested_frames) {
    auto built = build_with_fallback(
        config, requested_frames,
        [&](const audio::StreamConfig& sc) {
            return desktop_build_input_stream(device, sc, config.format, state, index);
        },
        "input " + std::to_string(index));
    if (!built) return built;
    if (auto e = (*built)->start()) return Result<std::unique_ptr<audio::Stream>>::fail(*e);
    note_scheduling(**built);
    return built;
}

Result<OpenOutput> desktop_open_output_device(const std::shared_ptr<DesktopEngineState>& state, std::size_t output,
                                              const audio::Device& device, const std::string& name,
                                              std::uint32_t requested_frames) {
    auto config = desktop_output_config(device);
    if (!config) return Result<OpenOutput>::fail(config.error);
    OutputCell& cell = state->outputs[output];
    cell.rate.store(0, std::memory_order_release);
    cell.maxFrames.store(0);
    cell.lost.store(false);
    for (auto& ch : state->channels) {
        // The storage is made and the old one freed outside the lock.
        std::vector<Frame> storage(ChannelBuffer::ring_frames(config->rate));
        std::lock_guard lock(ch->buffers[output].lock);
        ChannelBuffer& b = ch->buffers[output].buffer;
        if (!b.broken) b.reset_for_rate(config->rate, storage);
    }
    auto built = build_with_fallback(
        *config, requested_frames,
        [&](const audio::StreamConfig& sc) {
            return desktop_build_output_stream(device, sc, config->format, state, output);
        },
        std::string(output_word(output)) + " output");
    if (!built) return Result<OpenOutput>::fail(built.error);
    if (auto e = (*built)->start()) return Result<OpenOutput>::fail(*e);
    note_scheduling(**built);
    cell.rate.store(config->rate, std::memory_order_release);
    log::get(kLogTarget)
        ->info("desktop: {} on {} ({} Hz, {} ch)", output_word(output), name, config->rate, config->channels);
    return Result<OpenOutput>::ok(OpenOutput{std::move(*built), name, config->rate, config->channels});
}

}  // namespace zoduraz::desktop
