/*
 * Runs command-line sound tools as child processes against a private sound server and measures
 * what comes out. Process is the base: run() uses it for commands that end, Tone for a player in
 * the background, and record() for a recorder cut off after enough bytes. PulseServer starts its
 * server through a shell script, then publishes the address in this process's environment and in
 * env() for the tools. Takes come back as float samples, which the Take methods turn into levels,
 * pitch and gaps.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace desktoptest {

// -- events --

Recorder& installed_recorder() {
    // Built on the first call and kept until the process exits, so desktop_init runs once and the
    // returned reference stays good between tests.
    static std::shared_ptr<Recorder> rec = [] {
        auto r = std::make_shared<Recorder>();
        zoduraz::desktop::desktop_init(zoduraz::AppHandle(r));
        return r;
    }();
    return *rec;
}

bool is_state(const json& e, bool connected) {
    // The fallback is the opposite of what is wanted, so an event without "connected" never
    // matches. A missing "scanning" counts as false.
    return e.is_object() && e.value("type", "") == "state" && e.value("connected", !connected) == connected &&
           !e.value("scanning", false);
}

// -- processes --

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    // Close-on-exec keeps both ends out of other children; a stray copy of the write end would
    // keep read() from seeing the end of output. The dup2 onto descriptor 1 clears the flag for
    // this child.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& kv : env) {
        std::string key = kv.substr(0, kv.find('='));
        // Drops the inherited value so that the caller's is the only one. The "=" belongs to the
        // match: setting PULSE must not remove PULSE_SERVER.
        std::erase_if(envs, [&](const std::string& s) { return s.rfind(key + "=", 0) == 0; });
        envs.push_back(kv);
    }
    std::vector<char*> ev, av;
    // The pointers lead into the strings of envs, so they are taken only once that vector has
    // stopped growing.
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Killed with the test program, also when it dies without ending it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would follow; a changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        if (!std::getenv("DESKTOPTEST_STDERR")) ::dup2(devnull, 2);
        ::execvpe(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
}

Process::~Process() {
    stop();
    if (out_ >= 0) ::close(out_);
}

std::string Process::read(std::size_t bytes, std::chrono::milliseconds timeout) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (data.size() < bytes) {
        // Worked out anew on each pass, so output that trickles in cannot stretch the timeout. A
        // rest below 1 ms rounds to 0 and ends the read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // Never takes more than was asked for; the remainder stays in the pipe for the next call.
        ssize_t n = ::read(out_, buf, std::min(sizeof buf, bytes - data.size()));
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

int Process::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgets the reaped pid: a later wait() returns -1 and stop() does nothing, instead of
    // signalling a process that has since been given the same number.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Process::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + zoduraz::testing::wait_bound(2s);
    int status = 0;
    // Polls because waitpid has no time limit of its own. 0 means the child is still running; any
    // other result ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            wait();
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* code) {
    Process p(argv, env);
    std::string out;
    for (;;) {
        std::string piece = p.read(1 << 20, 10s);
        // Empty means the end of output, or ten seconds without a byte. A command that could not
        // be executed ends up here too, with exit code 127.
        if (piece.empty()) break;
        out += piece;
    }
    int rc = p.wait();
    if (code) *code = rc;
    return out;
}

// -- the server --

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv replaces it. An unset variable leaves old_ without a value, which the
    // destructor tells apart from one set to an empty string.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::string server_kind() {
    const char* v = std::getenv("DESKTOPTEST_SERVER");
    return v && std::string(v) == "pipewire" ? "pipewire" : "pulseaudio";
}

PulseServer::PulseServer()
    : script_(std::string(PULSE_PEER_DIR) + (server_kind() == "pipewire" ? "/pipewire.sh" : "/server.sh")) {
    char tmpl[] = "/tmp/zoduraz-pulse.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    start();
    // Comes after start(), which learns the address from the script.
    env_.emplace("PULSE_SERVER", server_);
}

PulseServer::~PulseServer() {
    // The script needs the folder to stop the server, so the folder is removed only afterwards.
    run({"bash", script_, "stop", dir_.string()});
    env_.reset();
    std::error_code ec;
    if (!std::getenv("DESKTOPTEST_KEEP")) std::filesystem::remove_all(dir_, ec);
}

void PulseServer::start() {
    int code = 0;
    std::string out = run({"bash", script_, "start", dir_.string(), std::to_string(::getpid())}, {}, &code);
    if (code != 0) throw std::runtime_error(server_kind() + " server did not start");
    // Keeps the first line without its newline, which would otherwise become part of the address.
    server_ = out.substr(0, out.find('\n'));
}

void PulseServer::kill() {
    for (const char* file : {"pid", "pids"}) {
        std::ifstream in(dir_ / file);
        for (pid_t pid; in >> pid;)
            if (pid > 0) ::kill(pid, SIGKILL);
    }
    run({"bash", script_, "stop", dir_.string()});  // reaps what is left and forgets the pids
}

// Does not set env_ again, so PULSE_SERVER stays right only because the address is the same as
// before.
void PulseServer::restart() { start(); }

std::string PulseServer::pactl(const std::vector<std::string>& args, int* code) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env(), code);
}

int PulseServer::load(const std::string& module, const std::vector<std::string>& args) const {
    std::vector<std::string> a{"load-module", module};
    a.insert(a.end(), args.begin(), args.end());
    // A private server on a loaded machine may refuse the first connection
    // or time it out (pactl says so and exits 1); a few tries, a second apart.
    int code = 0;
    std::string out = pactl(a, &code);
    // Five tries at most, counting the one above, with four pauses between them.
    for (int tries = 1; code != 0 && tries < 5; ++tries) {
        std::this_thread::sleep_for(1s);
        out = pactl(a, &code);
    }
    if (code != 0)
        throw std::runtime_error("pactl load-module " + module + " failed (" + std::to_string(code) + "): " + out);
    // On success pactl prints the new module's index; stoi stops at the newline after it.
    return std::stoi(out);
}

void PulseServer::unload(int module) const { pactl({"unload-module", std::to_string(module)}); }

int PulseServer::null_sink(const std::string& name, const std::string& description, unsigned rate) const {
    // The nested quotes let a description contain spaces, but it must not contain quote marks
    // itself.
    return load("module-null-sink", {"sink_name=" + name, "rate=" + std::to_string(rate), "format=float32le",
                                     "channels=2", "sink_properties=\"device.description='" + description + "'\""});
}

int PulseServer::input(const std::string& name, const std::string& description, unsigned rate) const {
    // The sink has to exist first, as the source is built on its monitor: "mic" needs
    // "mic_feed.monitor".
    null_sink(name + "_feed", "Feed " + description, rate);
    return load("module-remap-source", {"master=" + name + "_feed.monitor", "source_name=" + name,
                                        "source_properties=\"device.description='" + description + "'\""});
}

// -- tones and takes --

Tone::Tone(const PulseServer& pulse, const std::string& sink, double freq, double dbfs, unsigned rate,
           unsigned seconds) {
    // Decibels to amplitude: -20 dBFS gives 0.1, and 0 gives full scale.
    const double amp = std::pow(10.0, dbfs / 20.0);
    const std::size_t frames = static_cast<std::size_t>(rate) * seconds;
    std::vector<float> pcm(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(amp * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    auto file = pulse.dir() / ("tone-" + sink + ".raw");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // pacat opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"pacat", "--playback", "--raw", "--format=float32le", "--rate=" + std::to_string(rate),
                                 "--channels=2", "--device=" + sink, "--latency-msec=150", file.string()},
        pulse.env());
}

Take record(const PulseServer& pulse, const std::string& source, double seconds, unsigned rate) {
    Process p({"parec", "--raw", "--format=float32le", "--rate=" + std::to_string(rate), "--channels=2",
               "--device=" + source, "--latency-msec=50", "--process-time-msec=20"},
              pulse.env());
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    // A frame is two 4-byte floats. Half a second at 48000 is 24000 frames or 192000 bytes, with
    // 5.5 s allowed for them to arrive.
    std::string data = p.read(frames * 8, std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000));
    Take t;
    t.rate = rate;
    // Rounds down, so a partial frame at the end is dropped.
    const std::size_t got = data.size() / 8;
    t.left.resize(got);
    t.right.resize(got);
    for (std::size_t i = 0; i < got; ++i) {
        std::memcpy(&t.left[i], data.data() + 8 * i, 4);
        std::memcpy(&t.right[i], data.data() + 8 * i + 4, 4);
    }
    return t;
}

Take wait_level(const PulseServer& pulse, const std::string& source, double db, double tolerance, double seconds,
                unsigned rate, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    Take t;
    do {
        t = record(pulse, source, seconds, rate);
        // A take cut short does not count: an empty one has a peak of -inf and would pass for
        // silence. For 0.3 s at 48000, at least 12960 of 14400 frames are needed.
        bool full = t.left.size() >= static_cast<std::size_t>(seconds * rate * 0.9);
        if (full && (std::isnan(db) ? t.peak_db() < -90.0 : std::fabs(t.peak_db() - db) <= tolerance)) break;
    } while (std::chrono::steady_clock::now() < end);
    return t;
}

json wait_meter(Recorder& rec, std::size_t mark, std::size_t strip, double db, double tolerance,
                std::chrono::milliseconds timeout) {
    return rec.wait_for(
        mark,
        [&](const json& e) {
            if (!e.is_object() || e.value("type", "") != "levels" || !e["levels"].is_array() ||
                e["levels"].size() <= strip)
                return false;
            const json& pair = e["levels"][strip];
            return std::fabs(pair[0].get<double>() - db) <= tolerance &&
                   std::fabs(pair[1].get<double>() - db) <= tolerance;
        },
        timeout);
}

double Take::peak_db() const {
    float p = 0.0f;
    // Indexes both sides by the left one's length, so they must be equally long, as record() makes
    // them.
    for (std::size_t i = 0; i < left.size(); ++i) p = std::max({p, std::fabs(left[i]), std::fabs(right[i])});
    return 20.0 * std::log10(p);
}

double Take::frequency() const {
    if (left.size() < 2) return 0.0;
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = 1; i < left.size(); ++i)
        if (left[i - 1] < 0.0f && left[i] >= 0.0f) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    if (count < 2) return 0.0;
    // N crossings enclose N - 1 cycles. Eleven crossings 48 frames apart at 48000 give 10 * 48000
    // / 480 = 1000 Hz.
    return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

double Take::worst_window_db() const {
    const std::size_t w = rate / 100;
    float whole = 0.0f;
    for (float v : left) whole = std::max(whole, std::fabs(v));
    double worst = 0.0;
    // Takes whole windows only, 480 samples each at 48000; a shorter rest at the end is left out.
    for (std::size_t s = 0; s + w <= left.size(); s += w) {
        float p = 0.0f;
        for (std::size_t i = s; i < s + w; ++i) p = std::max(p, std::fabs(left[i]));
        // A window peaking at 0.05 in a take peaking at 0.5 gives -20. In an all-silent take 0 / 0
        // is NaN, which never compares as smaller, so the result stays 0.
        worst = std::min(worst, 20.0 * std::log10(p / whole));
    }
    return worst;
}

}  // namespace desktoptest
