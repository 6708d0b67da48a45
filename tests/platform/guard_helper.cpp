// A stand-in for the program's start-up, for the single-instance and
// watchdog tests: runs the start guard and, as the running instance,
// serves the hand-over socket and prints what it receives.
//
// Environment:
//   GUARD_ID               identifier (default ch.ostraval.korvane.zoduraz)
//   HELPER_SERVE           "1" (default) serve, "0" hold the lock only,
//                          "mute" listen on the socket but never answer
//   HELPER_SERVE_AFTER_MS  delay before serving
//   HELPER_SHOW_AFTER_MS   mark the main window shown after this delay
//   HELPER_BOX_MS          install an error box that the "operator" closes
//                          after this many ms
//   HELPER_EXIT_AFTER_MS   exit 0 after this delay (default: run until killed)
//
// Standard output lines: "owner", "serving", "handover <JSON array of the
// working directory and the arguments>", "shown", "box open",
// "box closed by window", "box closed by operator", "exit".

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/start_guard.hpp"
#include "platform/watchdog.hpp"

using namespace zoduraz::platform;

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::string l = line + "\n";
    (void)!::write(STDOUT_FILENO, l.data(), l.size());
}

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

long env_ms(const char* name) {
    std::string v = env(name);
    return v.empty() ? -1 : std::atol(v.c_str());
}

}  // namespace

int main() {
    const std::string id = env("GUARD_ID", "ch.ostraval.korvane.zoduraz");
    start_guard(id, "Korvane Zoduraz");
    say("owner");

    if (long box_ms = env_ms("HELPER_BOX_MS"); box_ms >= 0) {
        set_fatal_message_box([box_ms](const std::string&, const std::string&, ErrorBoxControl& control) {
            std::mutex m;
            std::condition_variable cv;
            bool closed = false;
            say("box open");
            control.on_close_request([&] {
                std::lock_guard lock(m);
                closed = true;
                cv.notify_all();
            });
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(box_ms), [&] { return closed; });
            say(closed ? "box closed by window" : "box closed by operator");
        });
    }

    if (long show_ms = env_ms("HELPER_SHOW_AFTER_MS"); show_ms >= 0) {
        std::thread([show_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(show_ms));
            mark_main_window_shown();
            say("shown");
        }).detach();
    }

    if (long delay = env_ms("HELPER_SERVE_AFTER_MS"); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    std::unique_ptr<SingleInstanceServer> server;
    const std::string mode = env("HELPER_SERVE", "1");
    if (mode == "1") {
        server = SingleInstanceServer::start(id, [](std::vector<std::string> args, std::string cwd) {
            nlohmann::json fields = nlohmann::json::array({cwd});
            for (auto& a : args) fields.push_back(a);
            say("handover " + fields.dump());
        });
        if (!server) return 90;
        say("serving");
    } else if (mode == "mute") {
        auto paths = guard_paths(id);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, paths->socket.c_str(), sizeof addr.sun_path - 1);
        ::unlink(addr.sun_path);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return 91;
        say("serving");
    }

    if (long exit_ms = env_ms("HELPER_EXIT_AFTER_MS"); exit_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(exit_ms));
        say("exit");
        std::_Exit(0);
    }
    while (true) ::pause();
}
