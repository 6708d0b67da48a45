// The mix path, conversions and stream rules without devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "desktop/formats.hpp"
#include "desktop/mix.hpp"
#include "desktop/streams.hpp"

namespace {

using namespace zoduraz::desktop;
using audio::SampleFormat;

// -- sample formats --

template <SampleFormat F>
double in_value(double v) {
    using T = typename SampleTraits<F>::type;
    return SampleTraits<F>::to_float(static_cast<T>(v));
}
template <SampleFormat F>
double out_value(float x) {
    return static_cast<double>(SampleTraits<F>::from_float(x));
}

TEST(Formats, InputConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double got, want;
    } cases[] = {
        {"I8 -128", in_value<SampleFormat::I8>(-128), -1.0},
        {"I8 64", in_value<SampleFormat::I8>(64), 0.5},
        {"I16 -32768", in_value<SampleFormat::I16>(-32768), -1.0},
        {"I16 16384", in_value<SampleFormat::I16>(16384), 0.5},
        {"I32 min", in_value<SampleFormat::I32>(-2147483648.0), -1.0},
        {"I32 max rounds to 1.0", in_value<SampleFormat::I32>(2147483647.0), 1.0},
        {"I64 2^62", in_value<SampleFormat::I64>(4611686018427387904.0), 0.5},
        {"U8 128", in_value<SampleFormat::U8>(128), 0.0},
        {"U8 0", in_value<SampleFormat::U8>(0), -1.0},
        {"U8 255", in_value<SampleFormat::U8>(255), 0.9921875},
        {"U16 32768", in_value<SampleFormat::U16>(32768), 0.0},
        {"U16 0", in_value<SampleFormat::U16>(0), -1.0},
        {"U32 2^31", in_value<SampleFormat::U32>(2147483648.0), 0.0},
        {"U64 0", in_value<SampleFormat::U64>(0), -1.0},
        {"F32 0.25", in_value<SampleFormat::F32>(0.25), 0.25},
        {"F32 NaN", in_value<SampleFormat::F32>(nan), 0.0},
        {"F32 -inf", in_value<SampleFormat::F32>(-inf), 0.0},
        {"F64 0.125", in_value<SampleFormat::F64>(0.125), 0.125},
        {"F64 +inf", in_value<SampleFormat::F64>(inf), 0.0},
        {"F64 beyond float range", in_value<SampleFormat::F64>(1e300), 0.0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Formats, OutputConversions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        double got, want;
    } cases[] = {
        {"I8 +1", out_value<SampleFormat::I8>(1.0f), 127},
        {"I8 -1", out_value<SampleFormat::I8>(-1.0f), -128},
        {"I16 +1", out_value<SampleFormat::I16>(1.0f), 32767},
        {"I16 -1", out_value<SampleFormat::I16>(-1.0f), -32768},
        {"I16 0.5", out_value<SampleFormat::I16>(0.5f), 16384},
        {"I16 truncates", out_value<SampleFormat::I16>(-0.99999f), -32767},
        {"I16 NaN", out_value<SampleFormat::I16>(nan), 0},
        {"I16 +8 saturates", out_value<SampleFormat::I16>(8.0f), 32767},
        {"I32 +1", out_value<SampleFormat::I32>(1.0f), 2147483647.0},
        {"I32 -1", out_value<SampleFormat::I32>(-1.0f), -2147483648.0},
        {"I64 +1", out_value<SampleFormat::I64>(1.0f), 9223372036854775807.0},
        {"U8 silence", out_value<SampleFormat::U8>(0.0f), 128},
        {"U8 NaN", out_value<SampleFormat::U8>(nan), 128},
        {"U16 +1", out_value<SampleFormat::U16>(1.0f), 65535},
        {"U16 -1", out_value<SampleFormat::U16>(-1.0f), 0},
        {"U16 NaN", out_value<SampleFormat::U16>(nan), 32768},
        {"U32 +1", out_value<SampleFormat::U32>(1.0f), 4294967295.0},
        {"U64 -1", out_value<SampleFormat::U64>(-1.0f), 0},
        {"F32", out_value<SampleFormat::F32>(0.3f), static_cast<double>(0.3f)},
        {"F64 widened", out_value<SampleFormat::F64>(0.3f), static_cast<double>(0.3f)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(SampleTraits<SampleFormat::U8>::silence(), 128);
    EXPECT_EQ(SampleTraits<SampleFormat::U16>::silence(), 32768);
    EXPECT_EQ(SampleTraits<SampleFormat::U32>::silence(), 2147483648u);
    EXPECT_EQ(SampleTraits<SampleFormat::U64>::silence(), 9223372036854775808ull);
}

// -- callbacks: channel layouts --

std::shared_ptr<DesktopEngineState> state_with(std::size_t inputs) {
    auto s = std::make_shared<DesktopEngineState>();
    for (std::size_t i = 0; i < inputs; ++i) s->channels.push_back(std::make_unique<DesktopChannel>());
    s->master.on = true;
    return s;
}

TEST(Callbacks, InputLayoutsAndPeaks) {
    auto st = state_with(1);
    InputCaptureState cap(0, 48000);
    const std::int16_t mono[] = {16384, -8192};
    desktop_input_callback<SampleFormat::I16>(cap, *st, 1, mono, 2);
    ASSERT_EQ(cap.scratch.size(), 2u);
    EXPECT_EQ(cap.scratch[1].l, -0.25f);
    EXPECT_EQ(cap.scratch[1].r, -0.25f);  // mono: R = L
    EXPECT_EQ(take_peak(st->channels[0]->peakL), 0.5f);

    const float quad[] = {0.1f, 0.2f, 0.9f, 0.9f, 0.3f, 0.4f, 0.9f, 0.9f, 0.7f};  // + a partial frame
    desktop_input_callback<SampleFormat::F32>(cap, *st, 4, quad, 9);
    ASSERT_EQ(cap.scratch.size(), 2u);
    EXPECT_EQ(cap.scratch[1].l, 0.3f);
    EXPECT_EQ(cap.scratch[1].r, 0.4f);

    // Peaks only rise: 0.5 raises 0.25 and leaves 0.8; silence leaves them.
    raise_peak(st->channels[0]->peakL, 0.25f);
    raise_peak(st->channels[0]->peakL, 0.5f);
    EXPECT_EQ(take_peak(st->channels[0]->peakL), 0.5f);
    raise_peak(st->channels[0]->peakR, 0.8f);
    raise_peak(st->channels[0]->peakR, 0.5f);
    raise_peak(st->channels[0]->peakR, 0.0f);
    EXPECT_EQ(take_peak(st->channels[0]->peakR), 0.8f);
}

// Fills channel 0's FIFO for output 0 with `frames` frames of (l, r), primed.
void feed(DesktopEngineState& st, std::size_t ch, std::size_t k, std::size_t frames, Frame f) {
    auto& b = st.channels[ch]->buffers[k].buffer;
    if (b.ring.empty()) {
        std::vector<Frame> storage(ChannelBuffer::ring_frames(48000));
        b.reset_for_rate(48000, storage);
    }
    std::vector<Frame> v(frames, f);
    b.append(v.data(), v.size());
    b.primed = true;
}

TEST(Callbacks, OutputLayoutsAndTrailingPartialFrame) {
    auto st = state_with(1);
    st->channels[0]->on = true;
    OutputMixState mix(0, 1);
    // The first block ramps the gains up from 0; the second plays at unity.
    feed(*st, 0, 0, 8000, {0.5f, 0.25f});
    float warm[8];
    desktop_output_callback<SampleFormat::F32>(mix, *st, 2, warm, 8);

    float mono[3];
    desktop_output_callback<SampleFormat::F32>(mix, *st, 1, mono, 3);
    EXPECT_FLOAT_EQ(mono[0], 0.375f);  // (L + R) / 2

    std::uint8_t six[6 * 2 + 4];
    std::memset(six, 7, sizeof six);
    desktop_output_callback<SampleFormat::U8>(mix, *st, 6, six, sizeof six);
    EXPECT_EQ(six[0], 128 + 64);
    EXPECT_EQ(six[1], 128 + 32);
    for (int c = 2; c < 6; ++c) EXPECT_EQ(six[c], 128) << "channel " << c;
    for (std::size_t i = 12; i < sizeof six; ++i) EXPECT_EQ(six[i], 128) << "partial frame sample " << i;
    EXPECT_EQ(st->outputs[0].maxFrames.load(), 4u);
}

// -- configuration and blocks --

TEST(Config, ChoiceTable) {
    using audio::ConfigRange;
    const audio::Config def44{2, 44100, SampleFormat::I16, {}};
    auto at48 = [](std::uint16_t ch, SampleFormat f) { return ConfigRange{ch, 8000, 96000, {}, f}; };
    struct Case {
        const char* what;
        audio::Config def;
        std::vector<ConfigRange> ranges;
        std::uint16_t channels;
        std::uint32_t rate;
        SampleFormat format;
    } cases[] = {
        {"F32 beats I16", def44, {at48(2, SampleFormat::F32), at48(2, SampleFormat::I16)}, 2, 48000, SampleFormat::F32},
        {"6 channels beat mono",
         def44,
         {at48(6, SampleFormat::I16), at48(1, SampleFormat::F32)},
         6,
         48000,
         SampleFormat::I16},
        {"equal scores: the last",
         def44,
         {at48(2, SampleFormat::I32), at48(2, SampleFormat::F64)},
         2,
         48000,
         SampleFormat::F64},
        {"no range with 48 kHz",
         def44,
         {ConfigRange{2, 44100, 44100, {}, SampleFormat::F32}},
         2,
         44100,
         SampleFormat::I16},
        {"default at 48 kHz kept",
         {1, 48000, SampleFormat::U8, {}},
         {at48(2, SampleFormat::F32)},
         1,
         48000,
         SampleFormat::U8},
    };
    for (const auto& c : cases) {
        auto got = desktop_choose_config(c.def, c.ranges);
        EXPECT_EQ(got.channels, c.channels) << c.what;
        EXPECT_EQ(got.rate, c.rate) << c.what;
        EXPECT_EQ(got.format, c.format) << c.what;
    }
}

TEST(Config, BlockRule) {
    struct Case {
        std::uint32_t requested;
        audio::BlockSizeRange range;
        std::uint32_t want;
    } cases[] = {
        {256, {true, 480, 960}, 480}, {256, {true, 0, 128}, 128}, {256, {}, 256},
        {256, {true, 960, 480}, 256},  // invalid range: as requested
        {256, {true, 0, 0}, 256},     {0, {true, 480, 960}, 0},   {2048, {true, 480, 960}, 960},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_block_frames(c.requested, c.range), c.want)
            << c.requested << " in " << c.range.min << ".." << c.range.max;
}

// -- gains --

TEST(Gains, DbToGainAndSoftClip) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(dbToGain(-59.5f), 0.0f);
    EXPECT_EQ(dbToGain(-80.0f), 0.0f);
    EXPECT_EQ(dbToGain(std::nanf("")), 0.0f);
    EXPECT_EQ(dbToGain(inf), 0.0f);
    EXPECT_NEAR(dbToGain(-59.4f), 0.0010715f, 1e-7);
    EXPECT_NEAR(dbToGain(12.0f), 3.1622777f, 1e-6);
    EXPECT_EQ(dbToGain(12.0f), dbToGain(10.0f));
    EXPECT_EQ(dbToGain(0.0f), 1.0f);

    EXPECT_EQ(softClip(0.9f), 0.9f);
    EXPECT_NEAR(softClip(0.95f), 0.9462117f, 1e-6);
    EXPECT_NEAR(softClip(1.0f), 0.9761594f, 1e-6);
    EXPECT_NEAR(softClip(-1.0f), -0.9761594f, 1e-6);
    EXPECT_EQ(softClip(2.0f), 1.0f);
    EXPECT_LE(softClip(1e30f), 1.0f);
}

TEST(Mix, FaderStepRampsAcrossTheBlock) {
    auto st = state_with(1);
    st->channels[0]->on = true;
    OutputMixState mix(0, 1);
    feed(*st, 0, 0, 9000, {0.5f, 0.5f});
    mix.gainRamps[0] = {1.0f, 1.0f};
    mix.masterRamp = {1.0f, 1.0f};
    st->channels[0]->fader = -60.0f;
    const auto& out = desktop_mix_block(mix, *st, 4);
    ASSERT_EQ(out.size(), 4u);
    const float want[] = {0.375f, 0.25f, 0.125f, 0.0f};  // gain 0.75, 0.5, 0.25, 0 of 0.5
    for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(out[j].l, want[j]) << j;
}

TEST(Mix, ProgrammeMeterIsBeforeTheClip) {
    auto st = state_with(1);
    st->channels[0]->on = true;
    st->channels[0]->fader = 10.0f;
    OutputMixState mix(0, 1);
    feed(*st, 0, 0, 9000, {0.474342f, 0.474342f});  // × 3.1622777 = 1.5
    desktop_mix_block(mix, *st, 16);
    take_peak(st->master.peakL);
    const auto& out = desktop_mix_block(mix, *st, 16);
    EXPECT_NEAR(take_peak(st->master.peakL), 1.5f, 1e-4);
    EXPECT_NEAR(out[0].l, 0.9999987f, 1e-6);
}

TEST(Mix, PflIsPreFadeAndPgmOnPflCrossfades) {
    auto st = state_with(2);
    auto& a = *st->channels[0];
    a.fader = -60.0f;  // ON off, fader down
    a.pfl = true;
    OutputMixState pfl(1, 2), pgm(0, 2);
    feed(*st, 0, 1, 9000, {0.5f, 0.5f});
    feed(*st, 0, 0, 9000, {0.5f, 0.5f});
    desktop_mix_block(pfl, *st, 8);
    EXPECT_FLOAT_EQ(desktop_mix_block(pfl, *st, 8)[7].l, 0.5f);  // unity on PFL
    desktop_mix_block(pgm, *st, 8);
    EXPECT_EQ(desktop_mix_block(pgm, *st, 8)[7].l, 0.0f);  // nothing on PGM

    // PGM on PFL with no key lit: the programme (master applied) within one block.
    a.pfl = false;
    a.on = true;
    a.fader = 0.0f;
    st->master.fader = -6.0f;
    st->pgmOnPfl = true;
    desktop_mix_block(pfl, *st, 8);
    const float g = dbToGain(-6.0f);
    EXPECT_FLOAT_EQ(desktop_mix_block(pfl, *st, 8)[7].l, 0.5f * g);
    // Lighting the second channel's key switches PFL to it alone (silent).
    st->channels[1]->pfl = true;
    desktop_mix_block(pfl, *st, 8);
    EXPECT_EQ(desktop_mix_block(pfl, *st, 8)[7].l, 0.0f);
}

// -- FIFO with two clocks --

// Capture blocks of `in_block` frames at 48 kHz into output 0 at `out_rate`;
// the output pulls `out_block` frames. `ratio` = how many output frames
// pass per input frame of the capture clock (1.001 = output clock 0.1 %
// faster).
struct TwoClocks {
    std::shared_ptr<DesktopEngineState> st = state_with(1);
    InputCaptureState cap{0, 48000};
    OutputMixState mix{0, 1};
    explicit TwoClocks(std::uint32_t out_rate = 48000) {
        st->channels[0]->on = true;
        std::vector<Frame> storage(ChannelBuffer::ring_frames(out_rate));
        st->channels[0]->buffers[0].buffer.reset_for_rate(out_rate, storage);
        st->outputs[0].rate = out_rate;
    }
    ChannelBuffer& fifo() { return st->channels[0]->buffers[0].buffer; }
    void capture(std::size_t frames, float v = 0.5f) {
        cap.scratch.assign(frames, {v, v});
        desktop_capture_block(cap, *st);
    }
    const std::vector<Frame>& pull(std::size_t n) { return desktop_mix_block(mix, *st, n); }
};

TEST(Fifo, PrimesAtTargetThenUnderrunsAndReprimes) {
    TwoClocks c;
    EXPECT_EQ(c.fifo().baseFrames, 1920u);
    // 480-frame blocks both ways: T = 1920, overrun limit 9600.
    c.capture(480);
    c.pull(480);
    EXPECT_EQ(c.fifo().target(), 1920u);
    EXPECT_EQ(c.fifo().overrun_limit(), 9600u);
    EXPECT_FALSE(c.fifo().primed);
    for (int i = 0; i < 4; ++i) c.capture(480);  // 2400 gathered
    c.pull(480);
    EXPECT_TRUE(c.fifo().primed);
    // The output asks for more than is buffered: buffered frames, then silence.
    const std::size_t have = c.fifo().length;
    const auto& out = c.pull(have + 100);
    EXPECT_FALSE(c.fifo().primed);
    EXPECT_EQ(out[have + 99].l, 0.0f);
    c.capture(480);
    EXPECT_EQ(c.pull(480)[479].l, 0.0f) << "silent until refilled to T";
}

TEST(Fifo, OverrunTrimsToTarget) {
    TwoClocks c;
    for (int i = 0; i < 19; ++i) c.capture(480);  // about 9120, below 9600
    EXPECT_GT(c.fifo().length, 9000u);
    c.capture(1000);  // past the limit
    EXPECT_GT(c.fifo().inBurst, 960u);
    EXPECT_EQ(c.fifo().target(), 2 * c.fifo().inBurst);
    EXPECT_EQ(c.fifo().length, c.fifo().target()) << "cut back to exactly T";
    EXPECT_EQ(c.fifo().ring.size(), ChannelBuffer::ring_frames(48000));  // never grew
}

TEST(Fifo, DriftCorrectionSettlesNearHalfTargetAway) {
    // Output clock 0.1 % slower than the input's: pulls of 480 frames for
    // every 480.48 frames captured (480 frames + 1 extra every 2.08 blocks).
    TwoClocks c;
    double carry = 0.0;
    double sum = 0.0;
    int samples = 0;
    for (int block = 0; block < 60000; ++block) {
        carry += 480.0 * 1.001;
        auto frames = static_cast<std::size_t>(carry);
        carry -= static_cast<double>(frames);
        c.capture(frames);
        c.pull(480);
        if (block > 50000) {
            sum += c.cap.resamplers[0].fillAverage;
            ++samples;
        }
    }
    const double t = static_cast<double>(c.fifo().target());
    const double avg = sum / samples;
    EXPECT_NEAR(avg, t * 1.5, t * 0.1) << "fill average above T by about T/2";
    EXPECT_NEAR(c.cap.resamplers[0].correction, 0.001, 0.0002);
}

TEST(Fifo, ResamplerKeepsThePitchAt44100) {
    TwoClocks c(44100);
    // 100 blocks of a 1 kHz tone at 48 kHz give about 100 × 480 × 44100/48000 frames.
    std::vector<Frame> out;
    for (int b = 0; b < 100; ++b) {
        c.cap.scratch.resize(480);
        for (int i = 0; i < 480; ++i) {
            float v = static_cast<float>(std::sin(2 * M_PI * 1000.0 * (b * 480 + i) / 48000.0));
            c.cap.scratch[i] = {v, -v};
        }
        desktop_capture_block(c.cap, *c.st);
        out.insert(out.end(), c.cap.resampled.begin(), c.cap.resampled.end());
    }
    // Nothing drains the FIFO here, so the drift correction leans on the
    // ratio: within its 0.2 % of the nominal.
    const double nominal = 100 * 480 * 44100.0 / 48000.0;
    EXPECT_NEAR(static_cast<double>(out.size()), nominal, nominal * 0.0021);

    // What comes out is the same tone at 44.1 kHz: its pitch from the rising
    // zero crossings (the correction may raise it by its 0.2 % at most);
    // every cycle 44.1 frames long and at full level, so no frames were lost,
    // repeated or misplaced anywhere; both sides alike. The first frames are
    // the resampler's silent history.
    const std::size_t skip = 100;
    std::vector<std::size_t> ups;
    for (std::size_t i = skip + 1; i < out.size(); ++i)
        if (out[i - 1].l < 0.0f && out[i].l >= 0.0f) ups.push_back(i);
    ASSERT_GT(ups.size(), 900u);
    const double freq = static_cast<double>(ups.size() - 1) * 44100.0 / static_cast<double>(ups.back() - ups.front());
    EXPECT_GE(freq, 999.5);
    EXPECT_LE(freq, 1002.5);
    for (std::size_t k = 1; k < ups.size(); ++k) {
        const std::size_t len = ups[k] - ups[k - 1];
        float peak = 0.0f;
        for (std::size_t i = ups[k - 1]; i < ups[k]; ++i) peak = std::max(peak, std::fabs(out[i].l));
        ASSERT_TRUE(len == 44 || len == 45) << "cycle " << k << " is " << len << " frames long";
        ASSERT_NEAR(peak, 1.0f, 0.01f) << "cycle " << k;
    }
    for (std::size_t i = skip; i < out.size(); ++i)
        ASSERT_EQ(out[i].r, -out[i].l) << "the sides are resampled alike, frame " << i;
}

// -- deliveries longer than the FIFO keeps --

TEST(Delivery, BlocksBackToBackAreOneDelivery) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::uint32_t rate;
        std::uint64_t block;
        std::chrono::microseconds gap;  // between the arrivals of two blocks
        int blocks;
        std::uint64_t want;  // the delivery's frames after the last block
    } cases[] = {
        // A 2 s delivery handed over in 2048-frame blocks at once.
        {"two seconds in pieces", 48000, 2048, 20us, 47, 47 * 2048},
        // A steady input: every block comes when its audio has passed.
        {"steady 10 ms blocks", 48000, 480, 10ms, 20, 480},
        {"steady, a little early", 48000, 480, 9ms, 20, 480},
        // Within half a block of the one before: the same delivery.
        {"two 10 ms blocks 4 ms apart", 48000, 480, 4ms, 2, 960},
        {"no rate", 0, 480, 0us, 5, 480},
    };
    for (const Case& c : cases) {
        DeliveryRun run;
        auto t = std::chrono::steady_clock::time_point{} + 1h;
        std::uint64_t got = 0;
        for (int i = 0; i < c.blocks; ++i, t += c.gap) got = run.add(t, c.block, c.rate);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(Delivery, TwoInARowLongerThanTheFifoKeepsAreNoted) {
    using namespace std::chrono_literals;
    TwoClocks c;
    DesktopChannel& ch = *c.st->channels[0];
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    // Steady 10 ms blocks, each pulled when it comes.
    auto steady = [&](int blocks) {
        for (int i = 0; i < blocks; ++i, t += 10ms) {
            c.cap.scratch.assign(480, {0.5f, 0.5f});
            desktop_capture_block(c.cap, *c.st, t);
            c.pull(480);
        }
    };
    // 2 s in 2048-frame blocks, back to back, then 2 s of nothing.
    auto long_delivery = [&] {
        for (int i = 0; i < 47; ++i, t += 20us) {
            c.cap.scratch.assign(2048, {0.5f, 0.5f});
            desktop_capture_block(c.cap, *c.st, t);
        }
        t += 2s;
    };
    steady(10);
    EXPECT_EQ(ch.oversizeMs.load(), 0u);
    // A backlog between steady blocks (a late reader): not noted.
    long_delivery();
    steady(10);
    long_delivery();
    steady(10);
    EXPECT_EQ(ch.oversizeMs.load(), 0u);
    // Two in a row: the second is.
    long_delivery();
    EXPECT_EQ(ch.oversizeMs.load(), 0u);
    long_delivery();
    const std::uint64_t limit = c.fifo().overrun_limit();
    EXPECT_EQ(ch.oversizeKeptMs.load(), limit * 1000 / 48000);
    EXPECT_EQ(ch.oversizeMs.load(), 47u * 2048 * 1000 / 48000);
}

// A late reader finds the input's backlog all at once, then the input's
// own steady blocks again; an input that really hands over long blocks is
// silent after each for about as long as it lasted. Only the second of such
// paced long deliveries is noted, however the backlogs of a starved reader
// fall.
TEST(Delivery, OnlyAnInputThatDeliversLongBlocksAllTheTimeIsNoted) {
    using namespace std::chrono_literals;
    using std::chrono::microseconds;
    // Steps of a run: `blocks` blocks of `frames`, `gap` after each one,
    // each pulled by the output when `pulled`.
    struct Step {
        int blocks;
        std::uint64_t frames;
        microseconds gap;
        bool pulled;
    };
    const Step steady{30, 480, 10ms, true};
    const auto backlog = [](int blocks, microseconds after) {
        return std::vector<Step>{{blocks - 1, 2048, 20us, false}, {1, 2048, after, false}};
    };
    struct Case {
        const char* what;
        std::vector<std::vector<Step>> run;
        bool noted;
    } cases[] = {
        {"a stall: 1.1 s found at once, then the steady blocks", {{steady}, backlog(26, 10ms), {steady}}, false},
        {"stalls now and then", {{steady}, backlog(26, 10ms), {steady}, backlog(26, 10ms), {steady}}, false},
        // The reader loses the processor for 80 ms while it reads a backlog.
        {"a backlog read in two parts", {{steady}, backlog(14, 80ms), backlog(12, 10ms), {steady}}, false},
        // Starved again before it had caught up: 1 s, then 300 ms, found at once.
        {"two stalls back to back", {{steady}, backlog(24, 300ms), backlog(7, 10ms), {steady}}, false},
        {"2 s at once, 2 s of nothing, twice", {{steady}, backlog(47, 2s), backlog(47, 2s)}, true},
        {"1 s at once, 1 s of nothing, and on", {backlog(24, 1s), backlog(24, 1s), backlog(24, 1s)}, true},
    };
    for (const Case& k : cases) {
        TwoClocks c;
        DesktopChannel& ch = *c.st->channels[0];
        auto t = std::chrono::steady_clock::time_point{} + 1h;
        for (const auto& part : k.run)
            for (const Step& s : part)
                for (int i = 0; i < s.blocks; ++i, t += s.gap) {
                    c.cap.scratch.assign(s.frames, {0.5f, 0.5f});
                    desktop_capture_block(c.cap, *c.st, t);
                    if (s.pulled) c.pull(480);
                }
        EXPECT_EQ(ch.oversizeMs.load() != 0, k.noted) << k.what << ": " << ch.oversizeMs.load() << " ms";
    }
}

TEST(Fifo, EqualRatesPassTwoFramesLate) {
    Resampler r(48000);
    r.reset(48000);
    std::vector<Frame> in{{1, 1}, {2, 2}, {3, 3}, {4, 4}}, out;
    r.run(in, out, 1.0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2].l, 1.0f);
    EXPECT_EQ(out[3].l, 2.0f);
}

}  // namespace
