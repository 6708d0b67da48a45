#include "app/page_restarts.hpp"

#include "base/log.hpp"

namespace zoduraz::app {

PageRestarts::Next PageRestarts::process_ended() {
    if (given_up_) return Next::given_up;
    if (count_ >= kMax) {
        given_up_ = true;
        return Next::give_up;
    }
    after_process_end_ = true;
    ++count_;
    due_ = clock_() + kPause;
    return Next::reload;
}

PageRestarts::Next PageRestarts::load_failed() {
    if (given_up_) return Next::given_up;
    if (failed_loads_ >= kMax) return Next::give_up;
    after_process_end_ = false;
    due_ = clock_() + (failed_loads_++ == 0 ? std::chrono::milliseconds(0) : kPause);
    return Next::reload;
}

void PageRestarts::reloading() {
    if (after_process_end_)
        log::get(log::kLib)->info("reload {} of {}: loading the page again after its web process ended", count_, kMax);
    else log::get(log::kLib)->info("recovery {} of {}: loading the page again", failed_loads_, kMax);
}

void PageRestarts::loaded_whole() {
    if (failed_loads_ > 0)
        log::get(log::kLib)->info("the page is back after {} recover{}", failed_loads_,
                                  failed_loads_ == 1 ? "y" : "ies");
    failed_loads_ = 0;
}

void PageRestarts::start_again() {
    count_ = 0;
    failed_loads_ = 0;
    given_up_ = false;
}

void PageRestarts::answering(std::chrono::steady_clock::duration answering) {
    if (count_ == 0 || answering < kSteady) return;
    log::get(log::kLib)->info("the page has answered for {} s after {} reload{}; it runs steadily", kSteady.count(),
                              count_, count_ == 1 ? "" : "s");
    count_ = 0;
}

}  // namespace zoduraz::app
