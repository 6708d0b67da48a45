#pragma once
// The command thread: the work posted to it (the page's synchronous calls,
// the page-gone hook, the exit's marker) runs there one item at a time, in
// the order it was posted, from `start` on. It runs as long as the process.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zoduraz::app {

class CommandThread {
public:
    void start();
    // Any thread.
    void post(std::function<void()> work);

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    std::thread thread_;
};

}  // namespace zoduraz::app
