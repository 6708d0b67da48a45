// libFuzzer target of the desktop mixer's outside input: the page's
// desktop_send messages and the samples that audio devices deliver.
//   first byte even: the rest is a message text, applied to a two-input
//                    engine; a fader must stay finite and within -60..+10;
//   first byte odd:  the second byte picks one of the ten sample formats,
//                    the third the channel count (1..8), the rest is one
//                    captured block; it is mixed to both outputs (at low
//                    rates, to keep each run small) and every output sample
//                    must be finite and within full scale, every meter finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop/callbacks.hpp"
#include "desktop/message.hpp"

using namespace zoduraz::desktop;

namespace {

std::shared_ptr<DesktopEngineState> make_state() {
    auto st = std::make_shared<DesktopEngineState>();
    for (int i = 0; i < 2; ++i) st->channels.push_back(std::make_unique<DesktopChannel>());
    st->master.on = true;
    // Low rates keep the FIFOs small; the paths are those of 48 and 44.1 kHz.
    const std::uint32_t rates[2] = {8000, 7350};
    for (std::size_t k = 0; k < 2; ++k) {
        for (auto& ch : st->channels) {
            std::vector<Frame> storage(ChannelBuffer::ring_frames(rates[k]));
            ch->buffers[k].buffer.reset_for_rate(rates[k], storage);
        }
        st->outputs[k].rate = rates[k];
    }
    st->channels[0]->on = true;
    st->channels[0]->fader = 10.0f;
    st->channels[0]->pfl = true;
    st->pgmOnPfl = true;
    return st;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto st = make_state();
    if ((data[0] & 1) == 0) {
        auto msg = nlohmann::json::parse(data + 1, data + size, nullptr, false);
        if (msg.is_discarded()) return 0;
        desktop_apply_message(*st, msg);
        for (auto* ch : {st->channels[0].get(), st->channels[1].get(), &st->master}) {
            float f = ch->fader.load();
            check(std::isfinite(f) && f >= -60.0f && f <= 10.0f);
        }
        return 0;
    }
    if (size < 3) return 0;
    const auto format = static_cast<SampleFormat>(data[1] % 10);
    const std::size_t width = 1 + data[2] % 8;
    std::vector<std::uint8_t> block(data + 3, data + size);
    block.resize(block.size() + 8);  // room for the aligned view below
    InputCaptureState cap(0, 8820);
    OutputMixState pgm(0, 2), pfl(1, 2);
    std::vector<double> out(4096 * 8);
    with_format(format, [&]<SampleFormat F>() {
        using T = typename SampleTraits<F>::type;
        std::vector<T> samples((size - 3) / sizeof(T));
        if (!samples.empty()) std::memcpy(samples.data(), block.data(), samples.size() * sizeof(T));
        for (int round = 0; round < 3; ++round) {
            desktop_input_callback<F>(cap, *st, width, samples.data(), samples.size());
            for (auto* mix : {&pgm, &pfl}) {
                desktop_output_callback<SampleFormat::F64>(*mix, *st, width, out.data(), 64 * width);
                for (std::size_t i = 0; i < 64 * width; ++i) check(std::isfinite(out[i]) && std::fabs(out[i]) <= 1.0);
            }
        }
        return 0;
    });
    for (auto* ch : {st->channels[0].get(), &st->master}) {
        check(std::isfinite(take_peak(ch->peakL)));
        check(std::isfinite(take_peak(ch->peakR)));
    }
    return 0;
}
