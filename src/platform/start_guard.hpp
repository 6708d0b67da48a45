#pragma once
// One instance per user session. The first start takes an exclusive flock on
// "{identifier}-startup-guard.lock" in the user's runtime folder and keeps it
// for its whole life (the descriptor is never closed, so the kernel frees the
// lock when the process ends, however it ends). The running instance serves
// a Unix stream socket "{identifier}-siw.sock" beside the lock file; a second
// start that finds it hands over its working directory and command line and
// ends. See state.md beside this file for the phases.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zoduraz::platform {

inline constexpr uint32_t kHandOverTag = 1542;  // the hand-over message's dwData
inline constexpr std::chrono::milliseconds kGuardTotalWait{5000};
inline constexpr std::chrono::milliseconds kGuardPollStep{25};
inline constexpr std::chrono::milliseconds kHandOverTimeout{3000};
inline constexpr size_t kHandOverMaxBytes = 1 << 20;  // receiver's cap on cbData
// The receiver's limit for one connection to deliver its message, and how
// many connections it serves at once (each on its own thread).
inline constexpr std::chrono::milliseconds kHandOverReceiveLimit{1000};
inline constexpr int kHandOverMaxConnections = 16;

inline constexpr int kExitHandedOver = 0;
inline constexpr int kExitNoAnswer = 4;

struct GuardPaths {
    std::filesystem::path runtime_dir;
    std::filesystem::path lock_file;  // {identifier}-startup-guard.lock
    std::filesystem::path socket;     // {identifier}-siw.sock
};

// $XDG_RUNTIME_DIR when it is an absolute path to a folder owned by this
// user with no access for others, else /tmp/{identifier}-{uid}, created
// 0700 and refused when it is not a folder of ours with no access for others.
// nullopt when no usable folder exists (the guard is then skipped).
std::optional<GuardPaths> guard_paths(const std::string& identifier);

// The hand-over text: cwd "|" args joined by "|", then one NUL byte. Every
// part is carried as UTF-8, ill-formed bytes as U+FFFD.
std::string hand_over_text(const std::string& cwd, const std::vector<std::string>& args);

// The working directory as text, "" when it cannot be read.
std::string current_dir_text();

// The process's arguments as it was started (argv0 first), from
// /proc/self/cmdline.
std::vector<std::string> process_arguments();

enum class PrecheckOutcome {
    Owner,            // this process holds the lock: start normally
    NoGuard,          // no runtime folder or lock file: start without a guard
    HandedOver,       // the running instance took the hand-over: exit 0
    HandOverRefused,  // the running instance was found but did not take it: exit 4
    TimedOut,         // lock held and no instance answered within 5 s: exit 4
};

// The guard's decision without ending the process. `args` is the command
// line to hand over (process_arguments() when nullopt).
PrecheckOutcome single_instance_check(const std::string& identifier,
                                      const std::optional<std::vector<std::string>>& args = std::nullopt);

// Runs the check and ends the process with 0 or 4 when it must not start.
void single_instance_precheck(const std::string& identifier);

// Sends the hand-over text over a connected socket and waits for the
// receiver's acknowledgement; at most kHandOverTimeout in all. True when
// the receiver acknowledged.
bool forward_command_line(int connected_fd, const std::string& text);

// Called once by start-up: the single-instance check, then the
// "startup-watchdog" thread (see watchdog.hpp). Returns when this process
// may start; otherwise the process ends here with code 0 or 4.
void start_guard(const std::string& identifier, const std::string& title);

// A second start hands over only to a socket served by its own user id.
//
// The running instance's side: listens on the socket (replacing a stale
// socket file), accepts only peers of the same user id, serves connections
// concurrently with kHandOverReceiveLimit each, caps the message at
// kHandOverMaxBytes, and for a message tagged 1542 calls `callback`
// (arguments, working directory) on its own thread "single-instance",
// then acknowledges. The caller moves the work to its main thread.
using SecondInstanceCallback = std::function<void(std::vector<std::string> arguments, std::string cwd)>;

class SingleInstanceServer {
public:
    // nullptr (and a log record) when the socket cannot be set up.
    static std::unique_ptr<SingleInstanceServer> start(const std::string& identifier, SecondInstanceCallback callback);
    ~SingleInstanceServer();  // stops listening and removes the socket file
    SingleInstanceServer(const SingleInstanceServer&) = delete;
    SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

    const std::filesystem::path& socket_path() const;

    struct Impl;

private:
    explicit SingleInstanceServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zoduraz::platform
