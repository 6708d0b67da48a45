#include "app/command_thread.hpp"

namespace zoduraz::app {

void CommandThread::start() {
    thread_ = std::thread([this] { loop(); });
}

void CommandThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void CommandThread::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !work_.empty(); });
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

}  // namespace zoduraz::app
