#include "base/app_handle.hpp"

#include <cstdlib>

namespace zoduraz {

void AppHandle::exit(int code) const {
    if (sink_) {
        sink_->exit(code);
        return;
    }
    std::_Exit(code);
}

}  // namespace zoduraz
