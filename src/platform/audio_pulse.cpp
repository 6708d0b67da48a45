// The audio device layer over PulseAudio: every listing and every stream
// has a connection of its own (a threaded main loop with one context), so
// streams run on threads of their own and a stale connection is never
// reused. Each stream's loop thread asks for real-time scheduling before
// the stream is connected. See audio.hpp for what the layer promises.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "base/product.hpp"
#include "platform/audio.hpp"

namespace zoduraz::platform::audio {

const char* format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
            return "i8";
        case SampleFormat::I16:
            return "i16";
        case SampleFormat::I32:
            return "i32";
        case SampleFormat::I64:
            return "i64";
        case SampleFormat::U8:
            return "u8";
        case SampleFormat::U16:
            return "u16";
        case SampleFormat::U32:
            return "u32";
        case SampleFormat::U64:
            return "u64";
        case SampleFormat::F32:
            return "f32";
        case SampleFormat::F64:
            return "f64";
    }
    return "?";
}

namespace {

constexpr pa_usec_t kAnswerWait = 3'000'000;  // µs: connect and every request
constexpr const char* kClientName = base::kProductTitle;

std::atomic<std::uint64_t> g_output_underruns{0};

// The server's formats as the mixer's; 24-bit data is read as 32-bit and
// a-law/µ-law as 16-bit, both without loss.
SampleFormat from_pa(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8:
            return SampleFormat::U8;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return SampleFormat::F32;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            return SampleFormat::I32;
        default:
            return SampleFormat::I16;
    }
}

std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return std::nullopt;
    }
}

// A device is gone when its stream was killed (sink or source removed with
// moving forbidden), the entity no longer exists, or the server went away.
bool gone_error(int err) {
    return err == PA_ERR_KILLED || err == PA_ERR_NOENTITY || err == PA_ERR_CONNECTIONTERMINATED ||
           err == PA_ERR_CONNECTIONREFUSED;
}

// One connection to the server: a threaded main loop and its context. All
// members but the constructor and destructor are called with the loop
// locked.
class Connection {
public:
    struct Opened {
        std::unique_ptr<Connection> conn;
        std::string error;
        int code = 0;
        explicit operator bool() const { return static_cast<bool>(conn); }
    };

    static Opened open() {
        std::unique_ptr<Connection> c(new Connection());
        if (!c->loop_ || !c->context_) return Opened{nullptr, "audio server: out of memory", 0};
        pa_context_set_state_callback(c->context_, &Connection::on_context_state, c.get());
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            int err = pa_context_errno(c->context_);
            return Opened{nullptr, text(err), err};
        }
        if (pa_threaded_mainloop_start(c->loop_) < 0)
            return Opened{nullptr, "audio server: main loop did not start", 0};
        c->running_ = true;
        Lock lock(*c);
        bool answered = c->wait([&] {
            auto s = pa_context_get_state(c->context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!answered) return Opened{nullptr, "audio server did not answer within 3 s", 0};
        if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
            int err = pa_context_errno(c->context_);
            return Opened{nullptr, text(err), err};
        }
        return Opened{std::move(c), {}, 0};
    }

    ~Connection() {
        if (running_) {
            pa_threaded_mainloop_lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        } else if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        if (context_) pa_context_unref(context_);
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    struct Lock {
        explicit Lock(Connection& c) : c_(c) { pa_threaded_mainloop_lock(c_.loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(c_.loop_); }
        Connection& c_;
    };

    // Waits (loop locked) until `done` holds or the answer time has passed.
    bool wait(const std::function<bool()>& done) {
        timed_out_ = false;
        pa_time_event* timer =
            pa_context_rttime_new(context_, pa_rtclock_now() + kAnswerWait, &Connection::on_timer, this);
        while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }

    // Runs one operation to its end; false when it did not end in time.
    bool finish(pa_operation* op) {
        if (!op) return false;
        pa_operation_set_state_callback(op, &Connection::on_operation_state, this);
        bool ended = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_set_state_callback(op, nullptr, nullptr);
        if (!ended) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ended;
    }

    // Asks for real-time scheduling on the loop's thread, which runs every
    // callback of this connection (loop locked).
    Scheduling ask_realtime(int priority) {
        struct Ask {
            Connection* c = nullptr;
            int priority = 0;
            bool done = false;  // loop-locked
            Scheduling got;
        };
        auto ask = std::make_shared<Ask>();
        ask->c = this;
        ask->priority = priority;
        auto* held = new std::shared_ptr<Ask>(ask);
        pa_mainloop_api_once(
            pa_threaded_mainloop_get_api(loop_),
            [](pa_mainloop_api*, void* p) {
                auto* a = static_cast<std::shared_ptr<Ask>*>(p);
                (*a)->got = request_realtime((*a)->priority);
                (*a)->done = true;
                (*a)->c->signal();
                delete a;
            },
            held);
        if (!wait([&] { return ask->done; })) {
            Scheduling late;
            late.asked = true;
            late.why_not = "the stream's thread did not answer";
            return late;
        }
        return ask->got;
    }

    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    pa_context* context() const { return context_; }
    int error() const { return pa_context_errno(context_); }

    static std::string text(int err) { return std::string("audio server: ") + pa_strerror(err); }

private:
    Connection()
        : loop_(pa_threaded_mainloop_new()),
          context_(loop_ ? pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName) : nullptr) {}

    static void on_context_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }
    static void on_operation_state(pa_operation*, void* self) { static_cast<Connection*>(self)->signal(); }
    static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* c = static_cast<Connection*>(self);
        c->timed_out_ = true;
        c->signal();
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_;
    bool running_ = false;
    bool timed_out_ = false;
};

}  // namespace

namespace {

struct DeviceInfo {
    bool sink = false;
    std::string pa_name;
    std::string description;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

class PulseStream : public Stream {
public:
    PulseStream(std::unique_ptr<Connection> c, bool output, SampleFormat format, std::uint16_t channels,
                std::uint32_t block_frames, InputData in, OutputData out, ErrorCallback error)
        : conn_(std::move(c)),
          output_(output),
          channels_(std::max<std::uint16_t>(channels, 1)),
          chunk_frames_(std::clamp<std::size_t>(block_frames, 1, kMaxCallbackFrames)),
          in_(std::move(in)),
          out_(std::move(out)),
          error_(std::move(error)) {
        sample_bytes_ = pa_sample_size_of_format(*to_pa(format));
        frame_bytes_ = sample_bytes_ * channels_;
        silence_.assign(kMaxCallbackFrames * frame_bytes_, format == SampleFormat::U8 ? 0x80 : 0);
    }

    ~PulseStream() override {
        {
            Connection::Lock lock(*conn_);
            stopping_ = true;
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_write_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        conn_.reset();  // stops the loop thread: no callback runs after this
    }

    // Connects the stream, corked; called once by the builder.
    std::optional<std::string> connect(const DeviceInfo& dev, const pa_sample_spec& spec, std::uint32_t block_frames) {
        Connection::Lock lock(*conn_);
        pa_channel_map map;
        if (dev.map.channels == spec.channels) map = dev.map;
        else pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        const std::string name = std::string(base::kProductTitle) + (output_ ? " output" : " input");
        stream_ = pa_stream_new(conn_->context(), name.c_str(), &spec, &map);
        if (!stream_) return Connection::text(conn_->error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_buffer_attr attr;
        std::uint32_t block_bytes = block_frames * static_cast<std::uint32_t>(frame_bytes_);
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        // Playback: one block and a margin, asked for in half blocks. With
        // the latency adjusted the server keeps two requests (one block)
        // in its buffer and gives the device half of the rest, so the
        // margin sets the device's share: 10 ms, or one block when the
        // block is longer, gives the device 5 ms or half a block. Half of
        // the whole stays in the buffer when a request comes: what a late
        // wake-up of ours may take without an underrun. PipeWire's pulse
        // server splits the same request alike, but raises a request and
        // the device's share to at least 256 frames at 48 kHz, and the
        // share sets the quantum its graph runs in: at 480-frame blocks it
        // keeps 736 frames in the buffer and 256 in the graph, where
        // PulseAudio keeps 720 and 240. A long block with only 5 ms for the
        // device would hold PipeWire's graph at that smallest quantum, in
        // which a busy machine makes it miss a cycle now and then: a
        // quantum of silence on the device, which its resampler turns into
        // ringing and overshoot at a rate other than the graph's. Captured
        // data comes once per quantum there, whatever the fragment size.
        const std::uint32_t margin = std::max(spec.rate / 100 * static_cast<std::uint32_t>(frame_bytes_), block_bytes);
        const std::uint32_t half_block =
            std::max<std::uint32_t>(block_frames / 2, 1) * static_cast<std::uint32_t>(frame_bytes_);
        attr.tlength = output_ ? block_bytes + margin : static_cast<std::uint32_t>(-1);
        attr.minreq = output_ ? half_block : static_cast<std::uint32_t>(-1);
        attr.fragsize = output_ ? static_cast<std::uint32_t>(-1) : block_bytes;
        attr_ = attr;
        block_bytes_ = block_bytes;
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int rc;
        if (output_) {
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
            pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
            rc = pa_stream_connect_playback(stream_, dev.pa_name.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            rc = pa_stream_connect_record(stream_, dev.pa_name.c_str(), &attr, flags);
        }
        if (rc < 0) return Connection::text(conn_->error());
        bool answered = conn_->wait([this] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!answered) return std::string("audio server did not answer within 3 s");
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Connection::text(conn_->error());
        ready_ = true;
        return std::nullopt;
    }

    Scheduling scheduling() const override { return scheduling_; }
    void set_scheduling(Scheduling s) { scheduling_ = std::move(s); }

    base::ErrorText start() override {
        Connection::Lock lock(*conn_);
        if (failed_) return std::string("audio server: the stream has failed");
        started_.store(true, std::memory_order_release);
        if (!conn_->finish(pa_stream_cork(stream_, 0, nullptr, nullptr)))
            return std::string("audio server did not start the stream");
        return std::nullopt;
    }

private:
    static void on_state(pa_stream* s, void* self_) {
        auto* self = static_cast<PulseStream*>(self_);
        self->conn_->signal();
        auto state = pa_stream_get_state(s);
        if (PA_STREAM_IS_GOOD(state) || !self->ready_ || self->stopping_ || self->failed_) return;
        self->failed_ = true;
        int err = self->conn_->error();
        auto cs = pa_context_get_state(self->conn_->context());
        StreamError e{gone_error(err) || !PA_CONTEXT_IS_GOOD(cs), Connection::text(err)};
        if (self->error_) self->error_(e);
    }

    // The server asks for `nbytes`: handed to the data callback in chunks of
    // at most one block; silence until the stream has been started.
    static void on_write(pa_stream* s, size_t nbytes, void* self_) {
        auto* self = static_cast<PulseStream*>(self_);
        const std::size_t chunk_bytes = self->chunk_frames_ * self->frame_bytes_;
        bool live = self->started_.load(std::memory_order_acquire);
        while (nbytes >= self->frame_bytes_) {
            std::size_t want = std::min(nbytes, chunk_bytes);
            want -= want % self->frame_bytes_;
            void* buf = nullptr;
            std::size_t size = want;
            if (pa_stream_begin_write(s, &buf, &size) < 0 || !buf) return;
            size = std::min(size, want);
            size -= size % self->frame_bytes_;
            if (size == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            if (live) self->out_(buf, size / self->sample_bytes_);
            else std::memcpy(buf, self->silence_.data(), size);
            if (pa_stream_write(s, buf, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= size;
        }
    }

    // An underrun of a started stream: the server's answer to our data came
    // too late for the buffer we asked for (on a busy machine its own main
    // thread, which passes every request and every write on, runs at normal
    // priority). The buffer grows by half a block, at most by one block in
    // all, so that the next such delay is ridden out; a machine that never
    // underruns keeps the latency it was opened with.
    static void on_underflow(pa_stream* s, void* self_) {
        auto* self = static_cast<PulseStream*>(self_);
        if (!self->started_.load(std::memory_order_acquire)) return;
        g_output_underruns.fetch_add(1, std::memory_order_relaxed);
        if (self->grown_ + self->attr_.minreq > self->block_bytes_) return;
        self->grown_ += self->attr_.minreq;
        self->attr_.tlength += self->attr_.minreq;
        if (pa_operation* op = pa_stream_set_buffer_attr(s, &self->attr_, nullptr, nullptr)) pa_operation_unref(op);
    }

    // Captured data, in chunks of at most kMaxCallbackFrames; a hole reads
    // as silence.
    static void on_read(pa_stream* s, size_t, void* self_) {
        auto* self = static_cast<PulseStream*>(self_);
        const std::size_t max_bytes = kMaxCallbackFrames * self->frame_bytes_;
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(s, &data, &size) < 0) return;
            if (size == 0) return;
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            for (std::size_t off = 0; off < size;) {
                std::size_t n = std::min(size - off, max_bytes);
                const void* piece = bytes ? bytes + off : self->silence_.data();
                if (self->started_.load(std::memory_order_acquire)) self->in_(piece, n / self->sample_bytes_);
                off += n;
            }
            pa_stream_drop(s);
        }
    }

    std::unique_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    bool output_;
    std::uint16_t channels_;
    std::size_t chunk_frames_;
    std::size_t sample_bytes_ = 1;
    std::size_t frame_bytes_ = 1;
    std::vector<std::uint8_t> silence_;
    InputData in_;
    OutputData out_;
    ErrorCallback error_;
    std::atomic<bool> started_{false};
    Scheduling scheduling_;
    pa_buffer_attr attr_{};  // loop-locked: the buffer asked for
    std::uint32_t block_bytes_ = 0;
    std::uint32_t grown_ = 0;  // loop-locked: bytes added after underruns
    bool ready_ = false;       // loop-locked
    bool stopping_ = false;    // loop-locked
    bool failed_ = false;      // loop-locked
};

class PulseDevice : public Device {
public:
    explicit PulseDevice(DeviceInfo info) : info_(std::move(info)) {}

    Outcome<std::string> name() const override { return Outcome<std::string>::ok(info_.description); }

    Outcome<Config> default_config(Direction dir) const override {
        if (!supports(dir))
            return Outcome<Config>::fail(dir == Direction::Input ? "not an input device" : "not an output device");
        Config c;
        c.channels = info_.spec.channels;
        c.rate = info_.spec.rate;
        c.format = from_pa(info_.spec.format);
        return Outcome<Config>::ok(c);
    }

    Outcome<std::vector<ConfigRange>> config_ranges(Direction dir) const override {
        std::vector<ConfigRange> ranges;
        if (supports(dir)) {
            ConfigRange r;
            r.channels = info_.spec.channels;
            r.min_rate = r.max_rate = info_.spec.rate;
            r.format = from_pa(info_.spec.format);
            ranges.push_back(r);
        }
        return Outcome<std::vector<ConfigRange>>::ok(std::move(ranges));
    }

    Outcome<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format, InputData data,
                                                        ErrorCallback error) const override {
        return build(false, config, format, std::move(data), nullptr, std::move(error));
    }

    Outcome<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                         OutputData data, ErrorCallback error) const override {
        return build(true, config, format, nullptr, std::move(data), std::move(error));
    }

    const DeviceInfo& info() const { return info_; }

private:
    bool supports(Direction dir) const { return info_.sink == (dir == Direction::Output); }

    Outcome<std::unique_ptr<Stream>> build(bool output, const StreamConfig& config, SampleFormat format, InputData in,
                                           OutputData out, ErrorCallback error) const {
        using R = Outcome<std::unique_ptr<Stream>>;
        if (!supports(output ? Direction::Output : Direction::Input))
            return R::fail(output ? "not an output device" : "not an input device");
        auto pa_format = to_pa(format);
        if (!pa_format) return R::fail(std::string("sample format ") + format_name(format) + " is not supported");
        pa_sample_spec spec{*pa_format, config.rate, static_cast<std::uint8_t>(std::max<int>(config.channels, 1))};
        if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return R::fail("audio server: invalid sample specification");
        // The device's own block: 10 ms.
        std::uint32_t block = config.fixed_frames ? config.fixed_frames : std::max<std::uint32_t>(config.rate / 100, 1);
        if (block > 1'000'000) return R::fail("audio server: block size out of range");
        auto conn = Connection::open();
        if (!conn) return R::fail(conn.error);
        Scheduling sched;
        {
            Connection::Lock lock(*conn.conn);
            sched = conn.conn->ask_realtime(kStreamPriority);
        }
        auto stream = std::make_unique<PulseStream>(std::move(conn.conn), output, format, spec.channels, block,
                                                    std::move(in), std::move(out), std::move(error));
        stream->set_scheduling(std::move(sched));
        if (auto e = stream->connect(info_, spec, block)) return R::fail(*e);
        return R::ok(std::move(stream));
    }

    DeviceInfo info_;
};

struct Listing {
    std::vector<DeviceInfo> sinks;
    std::vector<DeviceInfo> sources;
    std::string default_sink;
};

Outcome<Listing> list_all() {
    auto conn = Connection::open();
    if (!conn) {
        // No server at all: a computer without audio devices.
        if (conn.code == PA_ERR_CONNECTIONREFUSED || conn.code == PA_ERR_INVALIDSERVER || conn.code == PA_ERR_NOENTITY)
            return Outcome<Listing>::ok({});
        return Outcome<Listing>::fail(conn.error);
    }
    Connection& c = *conn.conn;
    Connection::Lock lock(c);
    Listing out;
    struct Ctx {
        Listing* l;
        Connection* c;
    } ctx{&out, &c};
    auto on_sink = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
        auto* x = static_cast<Ctx*>(p);
        if (eol || !i) return x->c->signal();
        x->l->sinks.push_back({true, i->name ? i->name : "", i->description ? i->description : (i->name ? i->name : ""),
                               i->sample_spec, i->channel_map});
    };
    auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* x = static_cast<Ctx*>(p);
        if (eol || !i) return x->c->signal();
        std::string name = i->name ? i->name : "";
        bool monitor = i->monitor_of_sink != PA_INVALID_INDEX ||
                       (name.size() >= 8 && name.compare(name.size() - 8, 8, ".monitor") == 0);
        if (monitor) return;
        x->l->sources.push_back({false, name, i->description ? i->description : name, i->sample_spec, i->channel_map});
    };
    auto on_server = [](pa_context*, const pa_server_info* i, void* p) {
        auto* x = static_cast<Ctx*>(p);
        if (i && i->default_sink_name) x->l->default_sink = i->default_sink_name;
        x->c->signal();
    };
    const std::string late = "audio server did not answer within 3 s";
    if (!c.finish(pa_context_get_sink_info_list(c.context(), on_sink, &ctx))) return Outcome<Listing>::fail(late);
    if (!c.finish(pa_context_get_source_info_list(c.context(), on_source, &ctx))) return Outcome<Listing>::fail(late);
    if (!c.finish(pa_context_get_server_info(c.context(), on_server, &ctx))) return Outcome<Listing>::fail(late);
    return Outcome<Listing>::ok(std::move(out));
}

class PulseHost : public Host {
public:
    Outcome<std::vector<std::shared_ptr<Device>>> devices() override {
        auto l = list_all();
        if (!l) return Outcome<std::vector<std::shared_ptr<Device>>>::fail(l.error);
        std::vector<std::shared_ptr<Device>> out;
        for (auto& d : l->sinks) out.push_back(std::make_shared<PulseDevice>(d));
        for (auto& d : l->sources) out.push_back(std::make_shared<PulseDevice>(d));
        return Outcome<std::vector<std::shared_ptr<Device>>>::ok(std::move(out));
    }

    std::shared_ptr<Device> default_output_device() override {
        auto l = list_all();
        if (!l || l->default_sink.empty()) return nullptr;
        for (auto& d : l->sinks)
            if (d.pa_name == l->default_sink) return std::make_shared<PulseDevice>(d);
        return nullptr;
    }
};

}  // namespace

std::shared_ptr<Host> pulse_host() { return std::make_shared<PulseHost>(); }

std::uint64_t pulse_output_underruns() { return g_output_underruns.load(std::memory_order_relaxed); }

}  // namespace zoduraz::platform::audio
