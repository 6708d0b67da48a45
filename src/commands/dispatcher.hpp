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
#include "command_kit/args.hpp"
#include "command_kit/command.hpp"
#include "command_kit/command_result.hpp"

namespace zoduraz::commands {

// One call as the shell hands it over.
struct Call {
    std::string name;
    Payload payload;
    std::function<void(const CommandResult&)> respond;  // called exactly once
    AppHandle app;
    ArgReader::Clock::time_point made = ArgReader::Clock::now();  // when the shell handed it over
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

// The program's command table: the services' commands, then each link's
// own list (<link>/commands.hpp), the links in the order the build names
// them (ZODURAZ_LINKS in src/CMakeLists.txt).
std::vector<Command> command_table(const ShellServices& shell);

// The rejection of a name that no command has.
inline std::string not_found_text(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace zoduraz::commands
