#pragma once
// The exception filter of the flat interface: every entry point runs its
// body through guarded(), so that no exception reaches the caller. Whatever
// the body raises (std::bad_alloc when memory runs out, std::system_error
// when no thread or lock can be had, or anything else) ends the call with
// `onError` for an entry point that answers a value, and silently for one
// that answers nothing: no entry point maps one kind otherwise than another.

#include <utility>

namespace zoduraz::boundary {

template <class F, class R>
R guarded(F&& body, R onError) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return onError;
    }
}

template <class F>
void guarded(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {}
}

}  // namespace zoduraz::boundary
