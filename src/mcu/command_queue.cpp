#include "mcu/command_queue.hpp"

namespace zoduraz::mcu {

const char* command_name(const McuCommand& c) {
    switch (c.index()) {
        case 0:
            return "Connect";
        case 1:
            return "Disconnect";
        case 2:
            return "Send";
        case 3:
            return "Shutdown";
        default:
            return "PageGone";
    }
}

bool CommandQueue::push(McuCommand c) {
    bool limited = std::holds_alternative<Connect>(c) || std::holds_alternative<Send>(c);
    std::lock_guard lock(mutex_);
    if (limited && items_.size() >= kQueueLimit) return false;
    items_.push_back(std::move(c));
    pushed_.notify_one();
    return true;
}

void CommandQueue::wait_while_empty(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    pushed_.wait_for(lock, most, [this] { return !items_.empty(); });
}

void CommandQueue::wait_while_empty() {
    std::unique_lock lock(mutex_);
    pushed_.wait(lock, [this] { return !items_.empty(); });
}

std::deque<McuCommand> CommandQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::deque<McuCommand> out;
    out.swap(items_);
    return out;
}

bool CommandQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

std::size_t CommandQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace zoduraz::mcu
