// Benchmark of the DHD send path (not a test): time from dhd_send to the
// frame's arrival at a loopback WebSocket peer, p50 and p99 over a few
// thousand frames, next to the same peer fed by a Node "ws" client in the
// same run. Aim: p50 under 1 ms, p99 under 5 ms.
//
//   dhd_bench [frames] [gap_us]      (defaults: 3000 frames, one every 1000 us)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dhd/dhd.hpp"
#include "report.hpp"

// posix_spawnp takes the child's environment as an argument, so the children get this process's
// own through this variable.
extern char** environ;

using nlohmann::json;
using namespace std::chrono;

namespace {

// Keeps the session's events for the benchmark to wait on.
class Sink : public zoduraz::AppSink {
public:
    bool emit(const std::string&, const json& payload) override {
        std::lock_guard lock(mutex_);
        // The payload is a JSON string whose text is itself JSON, so it is unwrapped first and
        // then parsed into the object that next() searches.
        events_.push_back(json::parse(payload.get<std::string>()));
        cv_.notify_all();
        return true;
    }
    void exit(int) override {}
    // Takes events in the order they came and drops those of other types on the way, so wait for
    // types in the order they are due: with "connected" and "message" queued, next("message") also
    // discards "connected". Returns null when the timeout passes first.
    json next(const std::string& type, milliseconds timeout = milliseconds(20000)) {
        std::unique_lock lock(mutex_);
        json found;
        cv_.wait_for(lock, timeout, [&] {
            while (!events_.empty()) {
                json e = std::move(events_.front());
                events_.pop_front();
                if (e.value("type", "") == type) {
                    found = std::move(e);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<json> events_;
};

// Starts a program found on PATH with its standard input and output on pipes. The caller owns the
// two descriptors handed back; they are left unset when making the pipes fails.
pid_t spawn(std::vector<std::string> args, int* out_fd, int* in_fd) {
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of the children, save the copies that dup2 puts on 0
    // and 1. A later child therefore can't hold the peer's input open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The pointers lead into the strings of `args`, which is a copy and lives until the return;
    // exec needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here, or a read of its output would never see end of file
    // after it died.
    close(out[1]);
    close(in[0]);
    *out_fd = out[0];
    *in_fd = in[1];
    return pid;
}

int read_port(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line.rfind("PORT ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
}

void send_frames(const std::string& id, const char* src, int frames, microseconds gap) {
    auto next = steady_clock::now();
    for (int i = 1; i <= frames; ++i) {
        // Stamped before the message text is built, so building it counts towards the latency.
        long long t = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        zoduraz::dhd::dhd_send(
            id, R"({"msgID":)" + std::to_string(i) +
                    R"(,"method":"set","path":"/audio/mixers/0/faders/1/fader","payload":-3.5,"src":")" + src +
                    R"(","t":)" + std::to_string(t) + "}");
        // The schedule advances from its own last step, not from now: with a 1000 us gap, a send
        // that takes 300 us is followed by a 700 us sleep, and a late frame doesn't shift those
        // after it.
        next += gap;
        std::this_thread::sleep_until(next);
    }
}

// Asks the peer for its figures over the same session and takes the reply off the queue, so the
// next call can't mistake it for its own. Null when no reply comes in time.
json report(Sink& sink, const std::string& id) {
    std::this_thread::sleep_for(milliseconds(200));  // the last frames have landed
    zoduraz::dhd::dhd_send(id, "report");
    json m = sink.next("message");
    return m.is_null() ? json() : json::parse(m["text"].get<std::string>());
}

void row(const char* name, const json& r) {
    // A sender without figures arrives here as null, which keeps the typed reads below from
    // throwing.
    if (!r.is_object()) {
        std::printf("%-26s  (no data)\n", name);
        return;
    }
    std::printf("%-26s %7d %10.1f %10.1f %10.1f\n", name, r["n"].get<int>(), r["p50_us"].get<double>(),
                r["p99_us"].get<double>(), r["max_us"].get<double>());
}

}  // namespace

int main(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 3000;
    microseconds gap(argc > 2 ? std::atoi(argv[2]) : 1000);
    const char* node = std::getenv("ZODURAZ_NODE") ? std::getenv("ZODURAZ_NODE") : "node";
    std::string dir = DHD_BENCH_DIR;

    int peer_out, peer_in;
    pid_t peer = spawn({node, dir + "/peer.js"}, &peer_out, &peer_in);
    int port = peer > 0 ? read_port(peer_out) : 0;
    if (port == 0) {
        std::fprintf(stderr,
                     "dhd_bench: the loopback peer did not start (is node installed and npm ci done "
                     "in tests/peers/dhd?)\n");
        return 1;
    }

    auto sink = std::make_shared<Sink>();
    zoduraz::AppHandle app(sink);
    const std::string id = "dhd-bench";
    auto r = zoduraz::dhd::dhd_connect(app, id, "127.0.0.1:" + std::to_string(port));
    // Waits for the session to be up before the first frame is sent; when dhd_connect itself
    // failed, the wait is skipped.
    if (!r.ok() || sink.get()->next("connected").is_null()) {
        std::fprintf(stderr, "dhd_bench: no session: %s\n", r.error.c_str());
        return 1;
    }

    // The warm-up frames carry a source name of their own, apart from the "dhd_send" looked up
    // below.
    send_frames(id, "warm-up", 200, gap);
    report(*sink, id);

    send_frames(id, "dhd_send", frames, gap);
    json ours = report(*sink, id);

    int c_out, c_in;
    pid_t client =
        spawn({node, dir + "/client.js", std::to_string(port), std::to_string(frames), std::to_string(gap.count())},
              &c_out, &c_in);
    // The client has to finish before the figures are asked for. The check also matters because
    // waitpid(-1) would wait for any child, here the peer, which is still running.
    if (client > 0) waitpid(client, nullptr, 0);
    json theirs = report(*sink, id);

    std::printf("DHD send latency to a loopback ws peer: %d frames, one every %lld us\n", frames,
                static_cast<long long>(gap.count()));
    std::printf("%-26s %7s %10s %10s %10s\n", "sender", "frames", "p50 us", "p99 us", "max us");
    row("dhd_send (session thread)", ours.value("dhd_send", json()));
    row("node ws client", theirs.value("node-ws", json()));
    std::printf("aim: p50 under 1000 us, p99 under 5000 us\n");
    json o = ours.value("dhd_send", json()), t = theirs.value("node-ws", json());
    // Figures are reported only as a pair, since each needs the node client's value to stand next
    // to it.
    if (o.is_object() && t.is_object()) {
        zoduraz::bench::report("DHD send p50", "us", o["p50_us"].get<double>(), "node ws client",
                               t["p50_us"].get<double>());
        zoduraz::bench::report("DHD send p99", "us", o["p99_us"].get<double>(), "node ws client",
                               t["p99_us"].get<double>());
    }

    zoduraz::dhd::dhd_shutdown();
    // Gives the peer end of file on its standard input. This comes before the wait, which returns
    // only once the peer has exited.
    close(peer_in);
    waitpid(peer, nullptr, 0);
    return 0;
}
