#pragma once
// Inside the update module: the private folder of a downloaded installer
// and starting programs without a shell.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"

namespace zoduraz::update {

// Writes `bytes` as `name` into a fresh folder "zoduraz-update-XXXXXX"
// (mode 0700) under $TMPDIR (else /tmp); the file is created exclusively,
// never through a symbolic link, mode 0600. On success `path` names it; on
// failure nothing is left and the system's text is given.
base::ErrorText save_private(std::string_view bytes, const std::string& name, std::string& path);

// Removes a file written by save_private and its folder.
void remove_private(const std::string& path);

// Starts `argv[0]` (looked up on PATH unless it holds a "/") with `argv`,
// without a shell. The child's pid, or the system's text.
struct Spawned {
    int pid = -1;
    std::string error;
};
Spawned spawn(const std::vector<std::string>& argv);

// Reaps `pid` on a background thread.
void reap_later(int pid);

// Starts the installer launcher (ZODURAZ_LAUNCHER, else xdg-open) with
// `path`, and waits up to `wait` for it: an exit status other than 0 is an
// error; still running then counts as started (it is reaped later).
base::ErrorText start_launcher(const std::string& path,
                               std::chrono::milliseconds wait = std::chrono::milliseconds{5000});

}  // namespace zoduraz::update
