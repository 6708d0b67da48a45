/*
 * Lets a test stand in for the audio hardware. The host hands out its devices, a device builds
 * streams, and one log, created by the host and shared by them all, records each build request and
 * the streams still alive. A built stream just stores its callbacks and settings, for the test to
 * find through streams() and call itself. The host's mutex guards its device list, and the log's
 * mutex guards the log.
 */
#pragma once
// A fake audio device layer for the unit tables: devices with configurable
// configurations, refusals and failures; streams that never run by
// themselves, so a test drives their callbacks by hand.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace desktoptest {

namespace audio = zoduraz::platform::audio;

struct FakeStream;

struct FakeLog {
    std::mutex mutex;
    // Plain pointers that own nothing: build() adds a stream, and the stream's destructor takes it
    // out.
    std::vector<FakeStream*> live;
    std::vector<audio::StreamConfig> builds;  // every build asked for, in order
};

struct FakeStream : audio::Stream {
    std::shared_ptr<FakeLog> log;
    std::string device;
    bool output = false;
    audio::StreamConfig config;
    audio::InputData in;
    audio::OutputData out;
    audio::ErrorCallback error;
    bool started = false;
    std::optional<std::string> start_error;

    // Takes the log's mutex, which is not recursive, so a stream must not be destroyed by a thread
    // that already holds it.
    ~FakeStream() override {
        std::lock_guard lock(log->mutex);
        std::erase(log->live, this);
    }
    std::optional<std::string> start() override {
        // The error is not cleared, so a refusing stream refuses again on the next call and
        // `started` stays false.
        if (start_error) return start_error;
        started = true;
        return std::nullopt;
    }
};

struct FakeDevice : audio::Device {
    std::shared_ptr<FakeLog> log;
    std::string label;
    audio::Direction direction = audio::Direction::Output;
    audio::Config config{2, 48000, audio::SampleFormat::F32, {}};
    std::vector<audio::ConfigRange> ranges;  // empty: one range of `config`
    bool no_config = false;                  // the default configuration cannot be read
    bool refuse_fixed = false;               // a fixed block size fails to build
    std::optional<std::string> start_error;

    audio::Outcome<std::string> name() const override { return audio::Outcome<std::string>::ok(label); }
    audio::Outcome<audio::Config> default_config(audio::Direction d) const override {
        // A device serves one direction. Asking for the other fails here, while config_ranges()
        // answers it with an empty list and no error.
        if (d != direction || no_config) return audio::Outcome<audio::Config>::fail("no configuration");
        return audio::Outcome<audio::Config>::ok(config);
    }
    audio::Outcome<std::vector<audio::ConfigRange>> config_ranges(audio::Direction d) const override {
        std::vector<audio::ConfigRange> r;
        if (d == direction) {
            r = ranges;
            // Lowest and highest rate are the same here: the default config gives one stereo F32
            // range from 48000 to 48000.
            if (r.empty()) r.push_back({config.channels, config.rate, config.rate, config.block, config.format});
        }
        return audio::Outcome<std::vector<audio::ConfigRange>>::ok(r);
    }
    audio::Outcome<std::unique_ptr<audio::Stream>> build_input_stream(const audio::StreamConfig& c, audio::SampleFormat,
                                                                      audio::InputData d,
                                                                      audio::ErrorCallback e) const override {
        return build(false, c, std::move(d), nullptr, std::move(e));
    }
    audio::Outcome<std::unique_ptr<audio::Stream>> build_output_stream(const audio::StreamConfig& c,
                                                                       audio::SampleFormat, audio::OutputData d,
                                                                       audio::ErrorCallback e) const override {
        return build(true, c, nullptr, std::move(d), std::move(e));
    }

private:
    audio::Outcome<std::unique_ptr<audio::Stream>> build(bool output, const audio::StreamConfig& c, audio::InputData in,
                                                         audio::OutputData out, audio::ErrorCallback e) const {
        std::lock_guard lock(log->mutex);
        // Noted before the refusal below, so a test also sees the attempts that failed, such as a
        // fixed block size followed by a retry with 0.
        log->builds.push_back(c);
        if (refuse_fixed && c.fixed_frames != 0)
            return audio::Outcome<std::unique_ptr<audio::Stream>>::fail("block size refused");
        auto s = std::make_unique<FakeStream>();
        // The stream's destructor uses the log, so it has to be set before the stream can go away.
        s->log = log;
        s->device = label;
        s->output = output;
        s->config = c;
        s->in = std::move(in);
        s->out = std::move(out);
        s->error = std::move(e);
        // Copied at build time: changing the device's value later leaves streams already built as
        // they were.
        s->start_error = start_error;
        // The pointer stays good after the move below, which hands over ownership without moving
        // the stream itself.
        log->live.push_back(s.get());
        return audio::Outcome<std::unique_ptr<audio::Stream>>::ok(std::move(s));
    }
};

struct FakeHost : audio::Host {
    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeDevice>> list;
    std::string default_output;
    std::optional<std::string> list_error;

    std::shared_ptr<FakeDevice> add(const std::string& name, audio::Direction d) {
        auto dev = std::make_shared<FakeDevice>();
        // Every device added here shares the host's log, so streams() can find the streams of them
        // all.
        dev->log = log;
        dev->label = name;
        dev->direction = d;
        std::lock_guard lock(mutex);
        list.push_back(dev);
        return dev;
    }
    audio::Outcome<std::vector<std::shared_ptr<audio::Device>>> devices() override {
        std::lock_guard lock(mutex);
        if (list_error) return audio::Outcome<std::vector<std::shared_ptr<audio::Device>>>::fail(*list_error);
        return audio::Outcome<std::vector<std::shared_ptr<audio::Device>>>::ok({list.begin(), list.end()});
    }
    std::shared_ptr<audio::Device> default_output_device() override {
        std::lock_guard lock(mutex);
        for (auto& d : list)
            if (d->label == default_output && d->direction == audio::Direction::Output) return d;
        return nullptr;
    }
    // The live streams of a device (the newest last).
    std::vector<FakeStream*> streams(const std::string& device) {
        // The lock covers only the copying. The pointers returned are good just as long as their
        // owners keep the streams.
        std::lock_guard lock(log->mutex);
        std::vector<FakeStream*> out;
        for (auto* s : log->live)
            if (s->device == device) out.push_back(s);
        return out;
    }
};

}  // namespace desktoptest
