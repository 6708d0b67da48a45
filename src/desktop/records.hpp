#pragma once
// The records that the parts of the desktop mixer share: the control block
// between the session commands and the engine thread, the engine's shared
// state (written by the commands, watched by the engine thread, read and
// raised by the audio callbacks), the output cells, the FIFO from one input
// to one output, and the engine thread's record of what it has opened.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace zoduraz::desktop {

// A stereo pair; full scale is ±1.0.
struct Frame {
    float l = 0.0f;
    float r = 0.0f;
};

// A mutex that is marked poisoned for good when a thread leaves it through
// an exception while holding it.
struct PoisonMutex {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
};

class PoisonLock {
public:
    explicit PoisonLock(PoisonMutex& m) : m_(m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonLock() {
        if (std::uncaught_exceptions() > exceptions_) m_.poisoned.store(true);
    }
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;
    bool poisoned() const { return m_.poisoned.load(); }
    void unlock() { lock_.unlock(); }

private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// The choice of outputs handed to the engine.
struct OutputsRequest {
    std::string pgm;                 // "" = the system's default output
    std::string pfl;                 // "" = no PFL output
    std::uint32_t bufferFrames = 0;  // 0 = every device its own block size
    bool pgmOnPfl = false;
};

// The FIFO that carries one input's audio to one output: a ring of frames,
// oldest first. Its storage is reserved when its output opens, large enough
// for the overrun limit, so appends and pulls never allocate.
struct ChannelBuffer {
    std::vector<Frame> ring;  // capacity of the FIFO
    std::size_t head = 0;     // index of the oldest frame
    std::size_t length = 0;
    std::uint64_t baseFrames = 0;  // 40 ms at the output's rate
    std::uint64_t inBurst = 0;
    std::uint64_t outBurst = 0;
    bool primed = false;
    bool broken = false;

    std::uint64_t target() const;         // T
    std::uint64_t overrun_limit() const;  // T + max(T, 4 × baseFrames)
    // Storage for an output at `rate`: the overrun limit is at most
    // 20 × baseFrames (T is at most 10 × baseFrames), so no append ever
    // needs more.
    static std::size_t ring_frames(std::uint32_t rate) { return static_cast<std::size_t>(20 * base_frames(rate)); }
    static std::uint64_t base_frames(std::uint32_t rate) { return std::uint64_t{rate} * 40 / 1000; }
    // Empties the FIFO for an output at `rate`, taking `storage` (made with
    // ring_frames(rate) frames outside the lock) and handing back the old.
    void reset_for_rate(std::uint32_t rate, std::vector<Frame>& storage);
    // Appends `m` frames and trims an overrun back to T (the capture's steps).
    void append(const Frame* frames, std::size_t m);
    // Drops the oldest frames until `keep` remain.
    void keep_newest(std::size_t keep);
    // Moves up to `n` of the oldest frames into `out`; returns how many.
    std::size_t take(Frame* out, std::size_t n);
};

struct LockedBuffer {
    std::mutex lock;
    ChannelBuffer buffer;
};

// Float cells for the peak meters: the bits of a 32-bit float, raised by a
// compare-exchange maximum.
void raise_peak(std::atomic<std::uint32_t>& cell, float value);
float take_peak(std::atomic<std::uint32_t>& cell);
void raise_max(std::atomic<std::uint32_t>& cell, std::uint32_t value);

// One strip: an input, or the master.
struct DesktopChannel {
    std::string label;
    std::array<LockedBuffer, 2> buffers;  // 0 feeds PGM, 1 feeds PFL
    std::atomic<float> fader{0.0f};       // dB
    std::atomic<std::uint32_t> peakL{0};
    std::atomic<std::uint32_t> peakR{0};
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::atomic<bool> on{false};
    std::atomic<bool> pfl{false};
    std::atomic<bool> offline{false};
    // An input that hands over more audio at once than its FIFO keeps: the
    // longest such delivery and what the FIFO kept of it, in ms; 0 until one
    // came. Raised by the capture, read (and told once) by the engine.
    std::atomic<std::uint32_t> oversizeMs{0};
    std::atomic<std::uint32_t> oversizeKeptMs{0};
};

struct OutputCell {
    std::atomic<std::uint32_t> rate{0};       // 0 while closed or opening
    std::atomic<std::uint32_t> maxFrames{0};  // the largest block asked for
    std::atomic<bool> lost{false};            // the device has gone away
};

struct DesktopEngineState {
    std::vector<std::unique_ptr<DesktopChannel>> channels;  // fixed for the engine's life
    DesktopChannel master;
    std::array<OutputCell, 2> outputs;  // 0 PGM, 1 PFL
    std::atomic<bool> pgmOnPfl{false};
};

struct DesktopControl {
    PoisonMutex request_mutex;
    std::optional<OutputsRequest> request;
    PoisonMutex engine_mutex;
    std::shared_ptr<DesktopEngineState> engine;
    std::atomic<bool> stop{false};
    // A page that takes the running engine over wants its state: the next
    // round sends it.
    std::atomic<bool> state_wanted{false};
};

struct OpenOutput {
    std::unique_ptr<platform::audio::Stream> stream;
    std::string name;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

struct PflRoute {
    enum class Kind { Off, Open, Unavailable };
    Kind kind = Kind::Off;
    std::string name;
    std::uint32_t rate = 0;      // Open only
    std::uint16_t channels = 0;  // Open only
    std::string reason;          // Unavailable: "failed", "conflict", "missing", "lost"

    static PflRoute off() { return {}; }
    static PflRoute open(std::string n, std::uint32_t r, std::uint16_t c) {
        return {Kind::Open, std::move(n), r, c, {}};
    }
    static PflRoute unavailable(std::string n, std::string why) {
        return {Kind::Unavailable, std::move(n), 0, 0, std::move(why)};
    }
};

// Everything the engine thread has opened. Dropping it stops the PGM
// stream, then the PFL stream, then the inputs in order.
struct EngineStreams {
    std::optional<OpenOutput> pgm;
    std::unique_ptr<platform::audio::Stream> pflStream;
    std::vector<std::unique_ptr<platform::audio::Stream>> inputStreams;
    std::string requestedPgm;
    PflRoute pflRoute;
    std::shared_ptr<DesktopEngineState> state;

    explicit EngineStreams(std::shared_ptr<DesktopEngineState> s) : state(std::move(s)) {}
    ~EngineStreams() {
        pgm.reset();
        pflStream.reset();
        for (auto& s : inputStreams) s.reset();
    }
    EngineStreams(const EngineStreams&) = delete;
    EngineStreams& operator=(const EngineStreams&) = delete;
};

}  // namespace zoduraz::desktop
