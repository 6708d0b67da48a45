#include "app/page_restarts.hpp"

#include "base/log.hpp"

namespace zoduraz::app {

PageRestarts::Next PageRestarts::process_ended() {
    if (given_up_) return Next::given_up;
    if (count_ >= kMax) {
        given_up_ = true;
        return Next::give_up;
    }
    ++count_;
    return Next::reload;
}

void PageRestarts::start_again() {
    count_ = 0;
    given_up_ = false;
}

void PageRestarts::answering(std::chrono::steady_clock::duration answering) {
    if (count_ == 0 || answering < kSteady) return;
    log::get(log::kLib)->info("the page has answered for {} s after {} reload{}; it runs steadily", kSteady.count(),
                              count_, count_ == 1 ? "" : "s");
    count_ = 0;
}

}  // namespace zoduraz::app
