#pragma once
// Ending the process from any thread without running static destructors
// under the feet of other threads: flushes the log records and the standard
// streams, then _exit(code).

namespace zoduraz::platform {

[[noreturn]] void exit_now(int code);

}  // namespace zoduraz::platform
