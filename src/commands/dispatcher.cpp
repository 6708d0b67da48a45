#include "commands/dispatcher.hpp"

#include <deque>
#include <memory>
#include <mutex>

namespace zoduraz::commands {

// The turns of the network tasks: at most kNetworkTasks are handed to the
// spawner at once; a finished one hands the next waiting one over.
class NetworkTurns : public std::enable_shared_from_this<NetworkTurns> {
public:
    explicit NetworkTurns(TaskSpawner spawn) : spawn_(std::move(spawn)) {}

    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (running_ >= kNetworkTasks) {
                waiting_.push_back(std::move(task));
                return;
            }
            ++running_;
        }
        start(std::move(task));
    }

private:
    void start(std::function<void()> task) {
        spawn_([self = shared_from_this(), task = std::move(task)] {
            task();
            self->finished();
        });
    }

    void finished() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                --running_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        start(std::move(next));
    }

    TaskSpawner spawn_;
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> waiting_;
};

Dispatcher::Dispatcher(std::vector<Command> table, TaskSpawner spawn)
    : table_(std::move(table)), spawn_(std::move(spawn)) {
    if (spawn_) network_ = std::make_shared<NetworkTurns>(spawn_);
}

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
    if (command->run_on != RunOn::DeliveringThread && spawn_) {
        auto moved = std::make_shared<Call>(std::move(call));
        std::function<void()> task = [command, moved] { run(*command, *moved); };
        if (command->run_on == RunOn::NetworkTask) network_->submit(std::move(task));
        else spawn_(std::move(task));
        return true;
    }
    run(*command, call);
    return true;
}

}  // namespace zoduraz::commands
