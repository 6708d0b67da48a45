#pragma once
// One command of the table, and the helpers every module that brings
// commands builds its list with: the services in commands/, each link in
// its own module (<link>/commands.hpp). The dispatcher
// (commands/dispatcher.hpp) runs what these lists hold.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"
#include "command_kit/args.hpp"
#include "command_kit/command_result.hpp"

namespace zoduraz::commands {

// Task: a worker of the asynchronous runtime. NetworkTask: a task that
// waits on a remote host; at most kNetworkTasks of them hold a worker at
// once, later ones wait for a free turn in the order of their calls, so a
// slow host never takes every worker from the other tasks. A network
// command with an overall limit has it counted from the call, the wait for
// a turn included: a call still waiting when its limit runs out is run at
// once, without a turn, and its body (which sees the limit gone through
// ArgReader::made) answers without any network work.
enum class RunOn { DeliveringThread, Task, NetworkTask };

inline constexpr std::size_t kNetworkTasks = 2;

// A body reads its arguments (in table order) and runs the owning module.
using Body = std::function<CommandResult(const ArgReader&, const AppHandle&)>;

struct Command {
    std::string name;
    RunOn run_on = RunOn::DeliveringThread;
    Body body;
    std::chrono::milliseconds limit{0};  // a network command's overall limit; 0: none
};

// A module's commands in the order it adds them.
class CommandList {
public:
    // Runs on the thread that delivers the call.
    void sync(std::string name, Body body) {
        list_.push_back({std::move(name), RunOn::DeliveringThread, std::move(body)});
    }
    // Runs as a task of the asynchronous runtime.
    void task(std::string name, Body body) { list_.push_back({std::move(name), RunOn::Task, std::move(body)}); }
    // Runs as a network task, within `limit` from the call when one is given.
    void network(std::string name, Body body, std::chrono::milliseconds limit = {}) {
        list_.push_back({std::move(name), RunOn::NetworkTask, std::move(body), limit});
    }

    std::vector<Command> take() && { return std::move(list_); }

private:
    std::vector<Command> list_;
};

// The link commands name their surface by `coreId` first, then give what
// they connect to or send (`addr`, `text`), read in that order.
struct SurfaceArgs {
    std::string coreId;
    std::string value;
};
inline SurfaceArgs surface_args(const ArgReader& a, const char* key) {
    auto coreId = a.text("coreId");
    return {std::move(coreId), a.text(key)};
}

}  // namespace zoduraz::commands
