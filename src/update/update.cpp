// The release check and the installer run.

#include "update/update.hpp"

#include <atomic>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "zoduraz_text/utf8.hpp"
#include "config/site_config.hpp"
#include "http/http.hpp"
#include "update/launch.hpp"

namespace zoduraz::update {
namespace {

auto logger() { return log::get(log::kLib); }

// What the latest successful check read from the manifest.
struct LastCheck {
    std::mutex mutex;
    std::optional<UpdateInfo> info;
};
LastCheck& last_check() {
    static LastCheck cell;
    return cell;
}

std::string trimmed(std::string_view s) {
    std::string valid = text::utf8_lossy(s);
    return std::string(base::trim_unicode(valid));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

CheckResult check_update(const std::string& base, Clock::time_point since) {
    CheckResult r;
    std::string why;
    auto text = http::http_get_text(base + kManifestPath, &why, since);
    {
        std::lock_guard lock(last_check().mutex);
        last_check().info.reset();
    }
    if (!text || text->empty()) {
        r.info.url = base + kInstallerPath;
        r.error = text ? "update check failed: the release manifest is empty"
                       : "update check failed: the release manifest could not be read";
        logger()->warn("{} ({}{}{})", r.error, base + kManifestPath, why.empty() ? "" : ": ", why);
        return r;
    }
    r.info = read_manifest(*text, base + kInstallerPath);
    std::lock_guard lock(last_check().mutex);
    last_check().info = r.info;
    return r;
}

CheckResult check_update(Clock::time_point since) { return check_update(config::site_update_base(), since); }

void forget_last_check() {
    std::lock_guard lock(last_check().mutex);
    last_check().info.reset();
}

base::ErrorText run_update(const AppHandle& app, const std::string& url, const std::string& sha256,
                           Clock::time_point since) {
    // One at a time: a second download beside a running one would only
    // hold another network turn for the same installer.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) {
        logger()->warn("update refused: another update download is running");
        return kUpdateRunning;
    }
    struct Done {
        ~Done() { running = false; }
    } done;

    if (!url.starts_with("https://") && !url.starts_with("http://")) return "update URL must be http(s)://";
    std::string expected = trimmed(sha256);
    if (expected.empty()) {
        logger()->warn("update has no SHA-256 in linux_version.txt — integrity not verified, not installing");
        return "update has no SHA-256 digest — not installing an unverified file";
    }
    {
        std::lock_guard lock(last_check().mutex);
        const auto& last = last_check().info;
        if (!last || last->url != url || !equal_ignoring_case(trimmed(last->sha256), expected)) {
            logger()->warn("update refused: {} is not what the last update check read", url);
            return "update refused: the address or digest is not the one of the last update check";
        }
    }

    // The body is hashed as it arrives: no second pass over the installer.
    http::Sha256 digest;
    http::Limits limits = http::kDownloadLimits;
    limits.from = since;
    auto download = http::http_download(url, &digest, limits);
    if (!download.ok()) {
        logger()->warn("update download of {} failed: {}", url,
                       download.reason.empty() ? download.error : download.reason);
        return download.error;
    }
    std::string got = digest.hex();
    if (!equal_ignoring_case(got, expected)) return "checksum mismatch: expected " + expected + ", got " + got;
    logger()->info("update checksum verified ({})", got);

    std::string path;
    if (auto e = save_private(download.body, installer_file_name(url), path)) return e;
    download.body = {};
    logger()->info("update saved to {}, launching installer", path);
    if (auto e = start_launcher(path)) {
        // Nothing was handed over: the installer and its folder go.
        remove_private(path);
        return e;
    }
    app.exit(0);
    return std::nullopt;
}

bool probe_url(const std::string& url, Clock::time_point since) {
    http::Limits limits = http::kProbeLimits;
    limits.from = since;
    auto r = http::http_get(url, limits);
    return r && r->status >= 200 && r->status <= 399;
}

}  // namespace zoduraz::update
