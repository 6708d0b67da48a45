#include "commands/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zoduraz::commands {

// The turns of the network tasks: at most kNetworkTasks are handed to the
// spawner at once; a finished one hands the next waiting one over. A
// waiting task with a deadline is handed to the spawner without a turn
// once its deadline has passed, so that it answers within its limit: by a
// watch thread, started when the first such task waits, that sleeps until
// the next deadline or, with none waiting, until one comes.
class NetworkTurns : public std::enable_shared_from_this<NetworkTurns> {
public:
    using Clock = ArgReader::Clock;

    explicit NetworkTurns(TaskSpawner spawn) : spawn_(std::move(spawn)) {}

    ~NetworkTurns() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (watch_.joinable()) watch_.join();
    }

    NetworkTurns(const NetworkTurns&) = delete;
    NetworkTurns& operator=(const NetworkTurns&) = delete;

    void submit(std::function<void()> task, std::optional<Clock::time_point> deadline) {
        {
            std::lock_guard lock(mutex_);
            if (running_ >= kNetworkTasks) {
                waiting_.push_back({std::move(task), deadline});
                if (deadline) {
                    if (!watch_.joinable()) watch_ = std::thread([this] { watch(); });
                    changed_.notify_all();
                }
                return;
            }
            ++running_;
        }
        start(std::move(task));
    }

private:
    struct Waiting {
        std::function<void()> task;
        std::optional<Clock::time_point> deadline;
    };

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
            next = std::move(waiting_.front().task);
            waiting_.pop_front();
        }
        start(std::move(next));
    }

    // Hands over, without a turn, every waiting task whose deadline has
    // passed; sleeps until the next deadline (or a new waiting task).
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::vector<std::function<void()>> late;
            std::optional<Clock::time_point> next;
            const auto now = Clock::now();
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->deadline && *it->deadline <= now) {
                    late.push_back(std::move(it->task));
                    it = waiting_.erase(it);
                    continue;
                }
                if (it->deadline && (!next || *it->deadline < *next)) next = it->deadline;
                ++it;
            }
            if (!late.empty()) {
                lock.unlock();
                for (auto& task : late) spawn_(std::move(task));
                lock.lock();
                continue;
            }
            if (next) changed_.wait_until(lock, *next);
            else changed_.wait(lock);
        }
    }

    TaskSpawner spawn_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
    std::deque<Waiting> waiting_;
    bool stopping_ = false;
    std::thread watch_;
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
        ArgReader reader(call.payload, command.name, call.made);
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
        if (command->run_on == RunOn::NetworkTask) {
            std::optional<ArgReader::Clock::time_point> deadline;
            if (command->limit.count() > 0) deadline = moved->made + command->limit;
            network_->submit(std::move(task), deadline);
        } else spawn_(std::move(task));
        return true;
    }
    run(*command, call);
    return true;
}

}  // namespace zoduraz::commands
