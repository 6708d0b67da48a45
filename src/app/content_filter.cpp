// The content filter's lookup, compilation and folders (content_filter.hpp).

#include "app/content_filter.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/context.hpp"
#include "app/navigation.hpp"
#include "base/log.hpp"
#include "base/user_dirs.hpp"
#include "config/site_config.hpp"

namespace zoduraz::app {

namespace {

constexpr const char* kFilterName = "reach";

std::string error_text(GError* error) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return why;
}

// The folders a run of its own may compile the filter into: the runtime
// folder (private to the user, emptied at log-out), then the temporary one.
std::vector<std::string> private_bases() {
    std::vector<std::string> out;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) out.emplace_back(runtime);
    std::string tmp = g_get_tmp_dir();
    if (out.empty() || out.front() != tmp) out.push_back(tmp);
    return out;
}

// Why `folder` cannot take a file, in the system's words: it cannot be
// made, or a file in it cannot be written (read only, full). Empty when it
// can; WebKit's own reasons say little ("Unspecified error during compile").
std::string why_not_writable(const std::string& folder) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return g_strerror(errno);
    std::string probe = folder + "/.probe-XXXXXX";
    int fd = g_mkstemp_full(probe.data(), O_RDWR, 0600);
    if (fd < 0) return g_strerror(errno);
    std::string why;
    std::string block(64 * 1024, '\0');
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0)
        why = g_strerror(errno);
    ::close(fd);
    g_unlink(probe.c_str());
    return why;
}

// What keeps the filter out of `folder`: the system's reason, a folder in
// the compiled filter's place, or else WebKit's text.
std::string filter_failure(const std::string& folder, const std::string& id, const std::string& webkit_text) {
    std::string why = why_not_writable(folder);
    if (!why.empty()) return why;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(id) != std::string::npos && entry.is_directory(ec))
            return entry.path().string() + " is a folder";
    return webkit_text;
}

}  // namespace

std::string filter_identifier(const std::string& rules) {
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, rules.data(), static_cast<gssize>(rules.size()));
    std::string id = std::string(kFilterName) + "-" + digest;
    g_free(digest);
    return id;
}

ContentFilter::~ContentFilter() {
    if (content_) g_object_unref(content_);
}

// Main thread, from create_view. Everything after the lookup runs on the
// event loop.
void ContentFilter::prepare(WebKitUserContentManager* content, Nowhere nowhere) {
    content_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
    nowhere_ = std::move(nowhere);
    rules_ = content_rules(config::site_update_base());
    id_ = filter_identifier(rules_);
    folder_ = (base::user_folder("XDG_CACHE_HOME", ".cache") / "content-filters").string();
    bases_ = private_bases();
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder_.c_str());
    webkit_user_content_filter_store_load(store, id_.c_str(), nullptr, on_loaded, this);
    g_object_unref(store);
}

// The cache folder's filter of these rules, or the reason there is none
// that this WebKit can use (missing, of another version, unreadable): then
// it is compiled into the same folder.
void ContentFilter::on_loaded(GObject* store, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ContentFilter*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (filter) {
        log::get(log::kLib)->info("content filter {} taken from {}", self->id_, self->folder_);
        self->use(filter);
        return;
    }
    log::get(log::kLib)->info("content filter {} is not in {} ({}); compiling it", self->id_, self->folder_,
                              error_text(error));
    self->compile(WEBKIT_USER_CONTENT_FILTER_STORE(store));
}

void ContentFilter::compile(WebKitUserContentFilterStore* store) {
    GBytes* source = g_bytes_new(rules_.data(), rules_.size());
    webkit_user_content_filter_store_save(store, id_.c_str(), source, nullptr, on_saved, this);
    g_bytes_unref(source);
}

void ContentFilter::on_saved(GObject* store, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<ContentFilter*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    const std::string& where = self->private_folder_.empty() ? self->folder_ : self->private_folder_;
    if (filter) {
        log::get(log::kLib)->info("content filter {} compiled into {}", self->id_, where);
        if (self->private_folder_.empty()) self->forget_others(WEBKIT_USER_CONTENT_FILTER_STORE(store));
        self->use(filter);
        return;
    }
    std::string why = filter_failure(where, self->id_, error_text(error));
    log::get(log::kLib)->warn("the content filter could not be compiled into {}: {}", where, why);
    self->failures_.push_back(where + " (" + why + ")");
    self->remove_private_folder();
    self->next_folder();
}

// A private folder of this run (0700) under the next base, and the filter
// compiled into it; when none is left, the shell is told.
void ContentFilter::next_folder() {
    while (!bases_.empty()) {
        std::string base = bases_.front();
        bases_.erase(bases_.begin());
        std::string pattern = base + "/" + kExecutable + "-filter-XXXXXX";
        if (!g_mkdtemp_full(pattern.data(), 0700)) {
            int err = errno;
            std::string why = g_strerror(err);
            log::get(log::kLib)->warn("no private folder for the content filter in {}: {}", base, why);
            failures_.push_back(base + " (" + why + ")");
            continue;
        }
        private_folder_ = pattern;
        WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(pattern.c_str());
        compile(store);
        g_object_unref(store);
        return;
    }
    log::get(log::kLib)->error("the content filter could not be stored anywhere; the page is not loaded");
    std::string folders;
    for (const auto& f : failures_) folders += (folders.empty() ? "" : "; ") + f;
    std::fprintf(stderr, "%s: the content filter could not be stored anywhere: %s\n", kExecutable, folders.c_str());
    nowhere_(failures_);
}

// Filters of earlier rule sets (another update host, an older program)
// would stay in the cache for good: they go once the current one is there.
void ContentFilter::forget_others(WebKitUserContentFilterStore* store) {
    g_object_ref(store);
    webkit_user_content_filter_store_fetch_identifiers(
        store, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<ContentFilter*>(data);
            auto* st = WEBKIT_USER_CONTENT_FILTER_STORE(source);
            gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(st, result);
            for (gchar** id = ids; id && *id; ++id) {
                std::string name = *id;
                bool ours = name == kFilterName || name.rfind(std::string(kFilterName) + "-", 0) == 0;
                if (!ours || name == self->id_) continue;
                // With a callback: without one WebKit left the file where it was.
                webkit_user_content_filter_store_remove(
                    st, *id, nullptr,
                    +[](GObject* source, GAsyncResult* res, gpointer data) {
                        std::string removed = static_cast<gchar*>(data);
                        g_free(data);
                        GError* error = nullptr;
                        if (webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                                           res, &error))
                            log::get(log::kLib)->info("content filter {} of other rules removed", removed);
                        else
                            log::get(log::kLib)->warn("content filter {} of other rules could not be removed: {}",
                                                      removed, error_text(error));
                    },
                    g_strdup(*id));
            }
            g_strfreev(ids);
            g_object_unref(st);
        },
        this);
}

// The filter goes into the view's content manager, and a load that
// waited for it goes ahead.
void ContentFilter::use(WebKitUserContentFilter* filter) {
    webkit_user_content_manager_add_filter(content_, filter);
    webkit_user_content_filter_unref(filter);
    in_view_ = true;
    if (auto load = std::exchange(waiting_, nullptr)) load();
}

void ContentFilter::when_in_view(std::function<void()> load) {
    if (in_view_) load();
    else waiting_ = std::move(load);
}

void ContentFilter::remove_private_folder() {
    if (private_folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(private_folder_, ec);
    if (ec)
        log::get(log::kLib)->warn("the content filter's private folder {} could not be removed: {}", private_folder_,
                                  ec.message());
    private_folder_.clear();
}

}  // namespace zoduraz::app
