#pragma once
// The one bounded queue between the command bodies and the poll thread.

#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace zoduraz::mcu {

inline constexpr std::size_t kQueueLimit = 4096;

struct Connect {
    std::string coreId;
    std::string host;
    std::string name;
    uint16_t port = 0;
};
struct Disconnect {
    std::string coreId;
};
struct Send {
    std::string coreId;
    std::vector<uint8_t> bytes;
};
struct Shutdown {
    std::shared_ptr<std::promise<void>> reply;
};
// The page that sent the Sends before it has gone: what it held down at
// the workstations is let go (PageNotes, poll.hpp).
struct PageGone {};
using McuCommand = std::variant<Connect, Disconnect, Send, Shutdown, PageGone>;

const char* command_name(const McuCommand& c);

class CommandQueue {
public:
    // Appends at the tail. Connect and Send are refused (false) while
    // kQueueLimit commands are queued; Disconnect, Shutdown and PageGone
    // always go in.
    bool push(McuCommand c);
    // Takes every queued command at once.
    std::deque<McuCommand> take_all();
    bool empty() const;
    std::size_t size() const;
    // Sleeps up to `most` while the queue is empty; a push ends it early.
    void wait_while_empty(std::chrono::milliseconds most);
    // Sleeps for as long as the queue is empty.
    void wait_while_empty();

private:
    mutable std::mutex mutex_;
    std::condition_variable pushed_;
    std::deque<McuCommand> items_;
};

}  // namespace zoduraz::mcu
