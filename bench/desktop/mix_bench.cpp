// Benchmark (not a test): the desktop mixer's audio work on one core.
//   desktop_mix_block   one output block for 1/8/32 channels at 128/480/2048
//                       frames (every channel ON, faders moving, FIFOs fed);
//   capture_44k1_to_48k the capture half resampling a 44.1 kHz input for a
//                       48 kHz output.
// The "x_realtime" counter is audio seconds processed per second of CPU
// time at 48 kHz (44.1 kHz for the capture); the aim is 16 channels mixed
// at 1000× real time or more.
//   desktop_mix_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "desktop/mix.hpp"

namespace {

using namespace zoduraz::desktop;

std::shared_ptr<DesktopEngineState> make_state(std::size_t channels, std::uint32_t rate) {
    auto st = std::make_shared<DesktopEngineState>();
    for (std::size_t i = 0; i < channels; ++i) {
        auto ch = std::make_unique<DesktopChannel>();
        ch->on = true;
        ch->fader = -6.0f;
        std::vector<Frame> storage(ChannelBuffer::ring_frames(rate));
        ch->buffers[0].buffer.reset_for_rate(rate, storage);
        st->channels.push_back(std::move(ch));
    }
    st->master.on = true;
    st->outputs[0].rate = rate;
    return st;
}

void BM_desktop_mix_block(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    auto st = make_state(channels, 48000);
    OutputMixState mix(0, channels);
    std::vector<Frame> block(frames);
    // A mix that stays below the clip knee, as a programme normally does.
    const float amp = 0.5f / static_cast<float>(channels);
    for (std::size_t j = 0; j < frames; ++j) {
        float v = amp * std::sin(static_cast<float>(j) * 0.1f);
        block[j] = {v, v};
    }
    float fader = -6.0f;
    for (auto _ : state) {
        // What the capture side appends for this block, then the mix.
        for (auto& ch : st->channels) {
            std::lock_guard lock(ch->buffers[0].lock);
            ch->buffers[0].buffer.append(block.data(), frames);
        }
        fader = fader < -20.0f ? -6.0f : fader - 0.5f;  // moving faders: ramps every block
        st->channels[0]->fader = fader;
        benchmark::DoNotOptimize(desktop_mix_block(mix, *st, frames).data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_desktop_mix_block)->ArgsProduct({{1, 8, 16, 32}, {128, 480, 2048}});

void BM_capture_44k1_to_48k(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    auto st = make_state(1, 48000);
    InputCaptureState cap(0, 44100);
    cap.scratch.resize(frames);
    for (std::size_t j = 0; j < frames; ++j) {
        float v = 0.5f * std::sin(static_cast<float>(j) * 0.1f);
        cap.scratch[j] = {v, v};
    }
    std::vector<Frame> sink(8192);
    for (auto _ : state) {
        desktop_capture_block(cap, *st);
        // The output drains what came in, as a running mixer does.
        std::lock_guard lock(st->channels[0]->buffers[0].lock);
        st->channels[0]->buffers[0].buffer.take(sink.data(), cap.resampled.size());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_capture_44k1_to_48k)->Arg(441)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
