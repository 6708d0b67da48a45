#pragma once
// The command dispatcher: recognises a call by its name, reads its arguments
// by key and kind, runs the body and answers the call exactly once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "commands/args.hpp"
#include "commands/command_result.hpp"
#include "zoduraz/version.hpp"

namespace zoduraz::commands {

// One call as the shell hands it over.
struct Call {
    std::string name;
    Payload payload;
    std::function<void(const CommandResult&)> respond;  // called exactly once
    AppHandle app;
    ArgReader::Clock::time_point made = ArgReader::Clock::now();  // when the shell handed it over
};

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

// Runs a task on the asynchronous runtime's workers (more than
// kNetworkTasks of them, so that network tasks leave some free).
using TaskSpawner = std::function<void(std::function<void()>)>;

class NetworkTurns;

class Dispatcher {
public:
    Dispatcher(std::vector<Command> table, TaskSpawner spawn);

    // True when the call names a command of the table (it is then answered,
    // now or later from a task); false leaves the call untouched.
    bool invoke_handler(Call& call) const;

    const Command* find(const std::string& name) const;
    const std::vector<Command>& table() const { return table_; }

    // Runs one command's body on the calling thread and answers.
    static void run(const Command& command, Call& call);

private:
    std::vector<Command> table_;
    TaskSpawner spawn_;
    std::shared_ptr<NetworkTurns> network_;
};

// The shell parts that some bodies need (window handling lives in the app).
struct ShellServices {
    std::function<CommandResult(const AppHandle&)> show_main_window;
};

inline constexpr const char* kVersionText = version::kText;

// The program's command table.
std::vector<Command> command_table(const ShellServices& shell);

// The rejection of a name that no command has.
inline std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace zoduraz::commands
