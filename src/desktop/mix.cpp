#include "desktop/mix.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

namespace zoduraz::desktop {

// -- FIFO --

std::uint64_t ChannelBuffer::target() const { return std::max({baseFrames, 2 * inBurst, 2 * outBurst}); }

std::uint64_t ChannelBuffer::overrun_limit() const {
    std::uint64_t t = target();
    return t + std::max(t, 4 * baseFrames);
}

void ChannelBuffer::reset_for_rate(std::uint32_t rate, std::vector<Frame>& storage) {
    baseFrames = base_frames(rate);
    ring.swap(storage);
    head = 0;
    length = 0;
    inBurst = 0;
    outBurst = 0;
    primed = false;
}

void ChannelBuffer::keep_newest(std::size_t keep) {
    if (length <= keep) return;
    std::size_t drop = length - keep;
    head = ring.empty() ? 0 : (head + drop) % ring.size();
    length = keep;
}

void ChannelBuffer::append(const Frame* frames, std::size_t m) {
    inBurst = std::max<std::uint64_t>(inBurst, std::min<std::uint64_t>(m, 5 * baseFrames));
    const std::size_t t = static_cast<std::size_t>(target());
    const std::size_t limit = static_cast<std::size_t>(overrun_limit());
    const std::size_t cap = ring.size();
    if (length + m > limit) {
        // An overrun: exactly the newest T frames of old and new stay.
        const std::size_t keep = std::min(t, cap);
        if (m >= keep) {
            head = 0;
            length = 0;
            frames += m - keep;
            m = keep;
        } else {
            keep_newest(keep - m);
        }
    }
    if (m == 0) return;
    // Up to two contiguous pieces: to the end of the ring, then from its start.
    std::size_t tail = (head + length) % cap;
    std::size_t first = std::min(m, cap - tail);
    std::copy(frames, frames + first, ring.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(frames + first, frames + m, ring.begin());
    length += m;
}

std::size_t ChannelBuffer::take(Frame* out, std::size_t n) {
    std::size_t k = std::min(n, length);
    if (k == 0) return 0;
    const std::size_t cap = ring.size();
    std::size_t first = std::min(k, cap - head);
    std::copy(ring.begin() + static_cast<std::ptrdiff_t>(head),
              ring.begin() + static_cast<std::ptrdiff_t>(head + first), out);
    std::copy(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(k - first), out + first);
    head = (head + k) % cap;
    length -= k;
    return k;
}

void raise_peak(std::atomic<std::uint32_t>& cell, float value) {
    std::uint32_t seen = cell.load(std::memory_order_relaxed);
    while (std::bit_cast<float>(seen) < value &&
           !cell.compare_exchange_weak(seen, std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed)) {}
}

float take_peak(std::atomic<std::uint32_t>& cell) {
    return std::bit_cast<float>(cell.exchange(0, std::memory_order_relaxed));
}

void raise_max(std::atomic<std::uint32_t>& cell, std::uint32_t value) {
    std::uint32_t seen = cell.load(std::memory_order_relaxed);
    while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

// -- gains --

float dbToGain(float db) {
    if (!std::isfinite(db) || db <= -59.5f) return 0.0f;
    return std::pow(10.0f, std::min(db, 10.0f) / 20.0f);
}

float softClip(float x) {
    const float a = std::fabs(x);
    if (a <= 0.9f) return x;
    const float k = 1.0f - 0.9f;
    const float y = 0.9f + k * std::tanh((a - 0.9f) / k);
    return std::copysign(y, x);
}

// -- capture --

Resampler::Resampler(std::uint32_t input_rate)
    : ratio(input_rate == 0 ? 0.0 : 1.0), lastOutputRate(input_rate), inputRate(input_rate) {}

void Resampler::reset(std::uint32_t output_rate) {
    y0 = y1 = y2 = y3 = Frame{};
    phase = 0.0;
    correction = 0.0;
    fillAverage = 0.0;
    ratio = output_rate == 0 ? 0.0 : static_cast<double>(inputRate) / static_cast<double>(output_rate);
    lastOutputRate = output_rate;
}

namespace {

inline float catmull(float y0, float y1, float y2, float y3, float t) {
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return y1 + t * (c1 + t * (c2 + t * c3));
}

}  // namespace

void Resampler::run(const std::vector<Frame>& in, std::vector<Frame>& out, double step) {
    if (!(step > 0.0)) return;  // a zero step would never advance
    for (const Frame& x : in) {
        y0 = y1;
        y1 = y2;
        y2 = y3;
        y3 = x;
        while (phase < 1.0) {
            const float t = static_cast<float>(phase);
            out.push_back({catmull(y0.l, y1.l, y2.l, y3.l, t), catmull(y0.r, y1.r, y2.r, y3.r, t)});
            phase += step;
        }
        phase -= 1.0;
    }
}

std::uint64_t DeliveryRun::add(std::chrono::steady_clock::time_point now, std::uint64_t block, std::uint32_t rate) {
    const bool same = frames != 0 && rate != 0 &&
                      now - last < std::chrono::duration<double>(static_cast<double>(lastBlock) / rate / 2.0);
    if (!same) {
        // A long delivery is the input's own pace when the input was silent
        // after it for at least half as long; a backlog that a late reader
        // found is followed by the input's next blocks at once.
        const bool paced =
            rate != 0 && now - last >= std::chrono::duration<double>(static_cast<double>(frames) / rate / 2.0);
        streak = oversize && paced ? streak + 1 : 0;
        oversize = false;
    }
    frames = same ? frames + block : block;
    last = now;
    lastBlock = block;
    return frames;
}

InputCaptureState::InputCaptureState(std::size_t channel_index, std::uint32_t input_rate)
    : index(channel_index), resamplers{Resampler(input_rate), Resampler(input_rate)}, inputRate(input_rate) {
    scratch.reserve(kScratchFrames);
    resampled.reserve(kResampledFrames);
}

void desktop_capture_block(InputCaptureState& capture, DesktopEngineState& state) {
    desktop_capture_block(capture, state, std::chrono::steady_clock::now());
}

void desktop_capture_block(InputCaptureState& capture, DesktopEngineState& state,
                           std::chrono::steady_clock::time_point now) {
    if (capture.index >= state.channels.size()) return;
    DesktopChannel& channel = *state.channels[capture.index];
    DeliveryRun& run = capture.delivery;
    const std::uint64_t delivered = run.add(now, capture.scratch.size(), capture.inputRate);
    for (std::size_t k = 0; k < 2; ++k) {
        const std::uint32_t rate = state.outputs[k].rate.load(std::memory_order_acquire);
        if (rate == 0) continue;
        Resampler& rs = capture.resamplers[k];
        double step;
        if (rate == rs.lastOutputRate) {
            step = rs.ratio * (1.0 + rs.correction);
        } else {
            rs.reset(rate);
            step = rs.ratio;
        }
        capture.resampled.clear();
        rs.run(capture.scratch, capture.resampled, step);

        LockedBuffer& lb = channel.buffers[k];
        std::size_t length;
        std::uint64_t t, limit;
        {
            std::lock_guard lock(lb.lock);
            ChannelBuffer& b = lb.buffer;
            if (b.broken) continue;
            b.append(capture.resampled.data(), capture.resampled.size());
            length = b.length;
            t = b.target();
            limit = b.overrun_limit();
        }
        // A delivery longer than the FIFO keeps loses its older part in the
        // overrun trim: noted for the engine, which tells it, once the one
        // before was as long.
        const bool longer = capture.inputRate != 0 && delivered * rate / capture.inputRate > limit;
        run.oversize = run.oversize || longer;
        if (longer && run.streak > 0) {
            channel.oversizeKeptMs.store(static_cast<std::uint32_t>(limit * 1000 / rate), std::memory_order_relaxed);
            raise_max(channel.oversizeMs,
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(delivered * 1000 / capture.inputRate,
                                                                         std::numeric_limits<std::uint32_t>::max())));
        }
        rs.fillAverage += 0.05 * (static_cast<double>(length) - rs.fillAverage);
        const double tt = static_cast<double>(t);
        rs.correction = std::clamp(0.002 * (rs.fillAverage - tt) / std::max(tt, 1.0), -0.002, 0.002);
    }
}

// -- mixing --

OutputMixState::OutputMixState(std::size_t output_index, std::size_t channel_count)
    : pullBuffers(channel_count),
      gainRamps(channel_count, {0.0f, 0.0f}),
      pflRamps(channel_count, {0.0f, 0.0f}),
      output(output_index) {
    for (auto& p : pullBuffers) p.reserve(platform::audio::kMaxCallbackFrames);
    pgmBus.reserve(kScratchFrames);
    pflBus.reserve(kScratchFrames);
}

namespace {

inline float ramp_at(const Ramp& r, std::size_t j, std::size_t n) {
    return r.first + (r.second - r.first) * static_cast<float>(j + 1) / static_cast<float>(n);
}

void ramped_mix(const std::vector<Ramp>& ramps, const std::vector<std::vector<Frame>>& pulls, std::vector<Frame>& bus,
                std::size_t n) {
    for (std::size_t i = 0; i < ramps.size(); ++i) {
        const Ramp& r = ramps[i];
        if (r.first == 0.0f && r.second == 0.0f) continue;
        const Frame* in = pulls[i].data();
        Frame* out = bus.data();
        if (r.first == r.second) {
            const float g = r.second;
            for (std::size_t j = 0; j < n; ++j) {
                out[j].l += g * in[j].l;
                out[j].r += g * in[j].r;
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                const float g = ramp_at(r, j, n);
                out[j].l += g * in[j].l;
                out[j].r += g * in[j].r;
            }
        }
    }
}

void programme(OutputMixState& mix, std::size_t n) {
    ramped_mix(mix.gainRamps, mix.pullBuffers, mix.pgmBus, n);
    const Ramp& m = mix.masterRamp;
    if (m.first == m.second) {
        if (m.second == 1.0f) return;
        for (std::size_t j = 0; j < n; ++j) {
            mix.pgmBus[j].l *= m.second;
            mix.pgmBus[j].r *= m.second;
        }
        return;
    }
    for (std::size_t j = 0; j < n; ++j) {
        const float g = ramp_at(m, j, n);
        mix.pgmBus[j].l *= g;
        mix.pgmBus[j].r *= g;
    }
}

void crossfade(OutputMixState& mix, std::size_t n) {
    mix.pflBus.assign(n, Frame{});
    ramped_mix(mix.pflRamps, mix.pullBuffers, mix.pflBus, n);
    for (std::size_t j = 0; j < n; ++j) {
        const float w = ramp_at(mix.pflMixRamp, j, n);
        mix.pgmBus[j].l = mix.pflBus[j].l * w + mix.pgmBus[j].l * (1.0f - w);
        mix.pgmBus[j].r = mix.pflBus[j].r * w + mix.pgmBus[j].r * (1.0f - w);
    }
}

}  // namespace

const std::vector<Frame>& desktop_mix_block(OutputMixState& mix, DesktopEngineState& state, std::size_t n) {
    const std::size_t k = mix.output;
    const std::size_t count = std::min(mix.pullBuffers.size(), state.channels.size());
    for (std::size_t i = 0; i < count; ++i) {
        DesktopChannel& ch = *state.channels[i];
        std::vector<Frame>& pull = mix.pullBuffers[i];
        pull.resize(n);
        std::size_t took = 0;
        {
            std::lock_guard lock(ch.buffers[k].lock);
            ChannelBuffer& b = ch.buffers[k].buffer;
            if (!b.broken) {
                b.outBurst = std::max<std::uint64_t>(b.outBurst, std::min<std::uint64_t>(n, 5 * b.baseFrames));
                if (!b.primed && b.length >= b.target()) b.primed = true;
                if (b.primed) took = b.take(pull.data(), n);
                if (took < n) b.primed = false;
            }
        }
        std::fill(pull.begin() + static_cast<std::ptrdiff_t>(took), pull.end(), Frame{});
        mix.pflRamps[i] = {mix.pflRamps[i].second, ch.pfl.load(std::memory_order_relaxed) ? 1.0f : 0.0f};
        mix.gainRamps[i] = {mix.gainRamps[i].second, ch.on.load(std::memory_order_relaxed)
                                                         ? dbToGain(ch.fader.load(std::memory_order_relaxed))
                                                         : 0.0f};
    }
    DesktopChannel& master = state.master;
    mix.masterRamp = {mix.masterRamp.second, master.on.load(std::memory_order_relaxed)
                                                 ? dbToGain(master.fader.load(std::memory_order_relaxed))
                                                 : 0.0f};
    mix.pgmBus.assign(n, Frame{});

    if (k == 0) {
        programme(mix, n);
        float pl = 0.0f, pr = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            pl = std::max(pl, std::fabs(mix.pgmBus[j].l));
            pr = std::max(pr, std::fabs(mix.pgmBus[j].r));
        }
        raise_peak(master.peakL, pl);
        raise_peak(master.peakR, pr);
    } else {
        bool any_pfl = false;
        for (std::size_t i = 0; i < count; ++i) any_pfl |= mix.pflRamps[i].second > 0.0f;
        if (!any_pfl && state.pgmOnPfl.load(std::memory_order_relaxed)) {
            mix.pflMixRamp = {mix.pflMixRamp.second, 0.0f};
            programme(mix, n);
            if (mix.pflMixRamp.first != 0.0f || mix.pflMixRamp.second != 0.0f) crossfade(mix, n);
        } else {
            mix.pflMixRamp = {mix.pflMixRamp.second, 1.0f};
            if (mix.pflMixRamp.first == 1.0f) {
                ramped_mix(mix.pflRamps, mix.pullBuffers, mix.pgmBus, n);
            } else {
                programme(mix, n);
                crossfade(mix, n);
            }
        }
    }
    for (auto& f : mix.pgmBus) {
        f.l = softClip(f.l);
        f.r = softClip(f.r);
    }
    return mix.pgmBus;
}

}  // namespace zoduraz::desktop
