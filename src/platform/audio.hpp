#pragma once
// The audio device layer: the computer's audio devices and streams behind a
// narrow interface, so that the desktop mixer never sees the sound server.
// pulse_host() is the layer over PulseAudio (libpulse, asynchronous API on a
// threaded main loop; PipeWire's pulse server works the same); tests put a
// fake host of their own in its place.
//
// Promises:
// - One host with an ordered list of devices; a device supports one
//   direction (a sink is an output, a source an input). Monitor sources are
//   never listed: a monitor would feed the programme back into itself.
// - A device's name is its description as the server gives it; names need
//   not be unique (the mixer makes them unique).
// - A device's configuration is its native rate, channel count and sample
//   format; its one configuration range holds exactly that, so a stream
//   opened with it is never resampled or remixed by the server.
// - Streams are built (connected, not yet running) and then started;
//   dropping a stream stops it, and no callback of it runs after the drop
//   has returned. Data callbacks run on a thread of the layer, get whole
//   frames of interleaved samples of the stream's format, never more than
//   kMaxCallbackFrames at once; holes in captured data arrive as silence.
// - The error callback runs at most once per stream, on the layer's thread,
//   and tells a device that is no longer available (its sink or source was
//   removed, the stream was killed, the server went away) from other errors.
//   A playback stream is never moved to another device by the server.
// - Each stream's callbacks run on a thread that asks for real-time
//   scheduling (platform/realtime.hpp) before the stream is built, so that
//   a busy machine does not starve it; scheduling() says what it got. A
//   thread the system does not allow it runs on at normal priority.
// - An output stream that underruns after it has started asks the server
//   for half a block more buffer each time, one block more at most: a
//   server whose main loop is held up now and then (it passes every request
//   and every write on, at normal priority) is then ridden out. A stream
//   that never underruns keeps the latency it was opened with.
// - Every call answers within a few seconds: a server that does not answer
//   is an error, never a hang. PULSE_SERVER is honoured as libpulse does;
//   no server is ever started by the layer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/outcome.hpp"
#include "platform/realtime.hpp"

namespace zoduraz::platform::audio {

enum class Direction { Input, Output };

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

const char* format_name(SampleFormat f);

// Block sizes in frames that a device accepts; unknown when not known.
struct BlockSizeRange {
    bool known = false;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

struct Config {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
    BlockSizeRange block;
};

struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    BlockSizeRange block;
    SampleFormat format = SampleFormat::F32;
};

// What a stream is built with: fixed_frames 0 = the device's own block size.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t fixed_frames = 0;
};

struct StreamError {
    bool device_gone = false;  // the device is no longer available
    std::string text;
};

// The most frames one data callback gets or is asked for.
inline constexpr std::size_t kMaxCallbackFrames = 2048;

// Data callbacks: the interleaved samples of one block, `samples` counted in
// samples (frames × channels).
using InputData = std::function<void(const void* data, std::size_t samples)>;
using OutputData = std::function<void(void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// A value or the layer's error text.
using base::Outcome;

class Stream {
public:
    virtual ~Stream() = default;  // stops the stream; no callback runs after it
    // Starts the stream; an error text when it cannot.
    virtual base::ErrorText start() = 0;
    // How the thread that runs the callbacks is scheduled; not asked for a
    // layer that runs the callbacks on threads of the caller's.
    virtual Scheduling scheduling() const { return {}; }
};

// The real-time priority the stream threads ask for: below the sound
// servers' own threads (PulseAudio 5, PipeWire 20 through rtkit or 88), above
// every thread at normal priority.
inline constexpr int kStreamPriority = 4;

class Device {
public:
    virtual ~Device() = default;
    virtual Outcome<std::string> name() const = 0;
    virtual Outcome<Config> default_config(Direction dir) const = 0;
    virtual Outcome<std::vector<ConfigRange>> config_ranges(Direction dir) const = 0;
    virtual Outcome<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                InputData data, ErrorCallback error) const = 0;
    virtual Outcome<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                                 OutputData data, ErrorCallback error) const = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // Every device, in the host's order (outputs first, then inputs).
    virtual Outcome<std::vector<std::shared_ptr<Device>>> devices() = 0;
    // The system's default output device; null when there is none.
    virtual std::shared_ptr<Device> default_output_device() = 0;
};

// The host over PulseAudio.
std::shared_ptr<Host> pulse_host();

// Underruns of this layer's output streams since the process started: how
// often the server found a started output stream's buffer empty and played
// silence in its place.
std::uint64_t pulse_output_underruns();

}  // namespace zoduraz::platform::audio
