#include "commands/dispatcher.hpp"

#include <memory>

namespace zoduraz::commands {

Dispatcher::Dispatcher(std::vector<Command> table, TaskSpawner spawn)
    : table_(std::move(table)), spawn_(std::move(spawn)) {}

const Command* Dispatcher::find(const std::string& name) const {
    for (const auto& c : table_)
        if (c.name == name) return &c;
    return nullptr;
}

void Dispatcher::run(const Command& command, Call& call) {
    CommandResult result;
    try {
        ArgReader reader(call.payload, command.name);
        result = command.body(reader, call.app);
    } catch (const ArgError& e) {
        result = CommandResult::fail(e.what());
    } catch (const std::exception& e) {
        // A body never throws by contract; if one does, the call still gets one answer.
        result = CommandResult::fail(e.what());
    }
    if (call.respond) call.respond(result);
}

bool Dispatcher::invoke_handler(Call& call) const {
    const Command* command = find(call.name);
    if (!command) return false;
    if (command->run_on == RunOn::Task && spawn_) {
        auto moved = std::make_shared<Call>(std::move(call));
        spawn_([command, moved] { run(*command, *moved); });
        return true;
    }
    run(*command, call);
    return true;
}

}  // namespace zoduraz::commands
