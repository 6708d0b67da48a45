#pragma once
// The mix path: the capture half resamples each input block to the rate of
// every open output and appends it to that channel's FIFO for the output,
// steering the ratio so the FIFO stays near its target fill; the mixing half
// pulls one block per channel for an output, applies the ramped gains (ON
// through the fader for the programme, PFL keys for the PFL bus), the
// master, the PGM-on-PFL crossfade, the programme meter and the soft clip.
// Both run in audio callbacks: no allocation in the steady state, no lock
// but the FIFO locks, no logging.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "desktop/records.hpp"

namespace zoduraz::desktop {

// Storage reserved per stream, in frames.
inline constexpr std::size_t kScratchFrames = 8192;
inline constexpr std::size_t kResampledFrames = 16384;

// 0 at or below -59.5 dB and for non-finite values; 10^(min(dB,10)/20).
float dbToGain(float db);
// Identity up to 0.9, then a tanh knee that never passes 1.0.
float softClip(float x);

// Catmull-Rom resampler of one input towards one output.
struct Resampler {
    Frame y0, y1, y2, y3;
    double ratio = 1.0;  // input rate / output rate
    double correction = 0.0;
    double phase = 0.0;
    double fillAverage = 0.0;
    std::uint32_t lastOutputRate = 0;
    std::uint32_t inputRate = 0;

    explicit Resampler(std::uint32_t input_rate = 0);
    void reset(std::uint32_t output_rate);
    // Appends the resampled frames of `in` to `out` at `step` input frames
    // per output frame.
    void run(const std::vector<Frame>& in, std::vector<Frame>& out, double step);
};

// Groups an input's blocks into deliveries: the device layer hands a large
// delivery over in blocks back to back, so a block that comes within half the
// length of the block before it belongs to the same delivery. A late reader
// finds a backlog once in a while (starved, in several parts, or twice in a
// row), and the input's next blocks follow it at once; a device that hands
// over long blocks does it every time, each followed by a silence of about
// its own length: only a long delivery after such a paced one counts.
struct DeliveryRun {
    std::chrono::steady_clock::time_point last{};
    std::uint64_t frames = 0;     // of the delivery so far
    std::uint64_t lastBlock = 0;  // frames of the block before
    bool oversize = false;        // this delivery is longer than the FIFO keeps
    unsigned streak = 0;          // paced long deliveries before it, in a row
    // Counts a block of `block` frames at `rate` that came at `now`; the
    // frames of its delivery so far.
    std::uint64_t add(std::chrono::steady_clock::time_point now, std::uint64_t block, std::uint32_t rate);
};

struct InputCaptureState {
    std::vector<Frame> scratch;    // the block just captured
    std::vector<Frame> resampled;  // that block at one output's rate
    std::size_t index = 0;         // the input's position in `channels`
    std::array<Resampler, 2> resamplers;
    std::uint32_t inputRate = 0;
    DeliveryRun delivery;

    InputCaptureState(std::size_t channel_index, std::uint32_t input_rate);
};

using Ramp = std::pair<float, float>;  // (previous, current)

struct OutputMixState {
    std::vector<std::vector<Frame>> pullBuffers;
    std::vector<Ramp> gainRamps;
    std::vector<Ramp> pflRamps;
    std::vector<Frame> pgmBus;
    std::vector<Frame> pflBus;
    std::size_t output = 0;  // 0 PGM, 1 PFL
    Ramp masterRamp{0.0f, 0.0f};
    Ramp pflMixRamp{1.0f, 1.0f};

    OutputMixState(std::size_t output_index, std::size_t channel_count);
};

void desktop_capture_block(InputCaptureState& capture, DesktopEngineState& state);
// The same with the time the block came.
void desktop_capture_block(InputCaptureState& capture, DesktopEngineState& state,
                           std::chrono::steady_clock::time_point now);
// The mixed block of `n` frames for the state's output; valid until the
// next call.
const std::vector<Frame>& desktop_mix_block(OutputMixState& mix, DesktopEngineState& state, std::size_t n);

}  // namespace zoduraz::desktop
