#include "app/context.hpp"

namespace zoduraz::app {

AppContext build_generated_context(const std::map<std::string, PageFile>& files) {
    AppContext c;
    c.files = &files;
    return c;
}

}  // namespace zoduraz::app
