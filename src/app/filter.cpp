// The web view's content filter, which keeps every load to the program's
// origin and the update host. Its compiled form is kept in the cache
// folder under an identifier that carries a digest of the rules, so a
// compiled filter of the same rules is taken as it is and a changed rule
// set (another update host) is compiled anew. When the cache folder cannot
// take it (read only, full, not a folder, a folder where the compiled
// filter belongs) it is compiled into a private folder of this run, under
// the runtime folder or the temporary folder, removed again at the exit.
// When no folder can hold it the page is never loaded: the window says why
// the program cannot start.

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/navigation.hpp"
#include "app/shell_internal.hpp"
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

// Main thread, from create_view. The cache folder's compiled filter is
// looked up first; everything after that runs on the event loop.
void Shell::prepare_filter() {
    filter_ = std::make_unique<FilterJob>();
    filter_->rules = content_rules(config::site_update_base());
    filter_->id = filter_identifier(filter_->rules);
    filter_->folder = (base::user_folder("XDG_CACHE_HOME", ".cache") / "content-filters").string();
    filter_->bases = private_bases();
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(filter_->folder.c_str());
    webkit_user_content_filter_store_load(store, filter_->id.c_str(), nullptr, on_filter_loaded, this);
    g_object_unref(store);
}

// The cache folder's filter of these rules, or the reason there is none
// that this WebKit can use (missing, of another version, unreadable): then
// it is compiled into the same folder.
void Shell::on_filter_loaded(GObject* store, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (filter) {
        log::get(log::kLib)->info("content filter {} taken from {}", self->filter_->id, self->filter_->folder);
        self->use_filter(filter);
        return;
    }
    log::get(log::kLib)->info("content filter {} is not in {} ({}); compiling it", self->filter_->id,
                              self->filter_->folder, error_text(error));
    self->compile_filter(WEBKIT_USER_CONTENT_FILTER_STORE(store));
}

void Shell::compile_filter(WebKitUserContentFilterStore* store) {
    GBytes* source = g_bytes_new(filter_->rules.data(), filter_->rules.size());
    webkit_user_content_filter_store_save(store, filter_->id.c_str(), source, nullptr, on_filter_saved, this);
    g_bytes_unref(source);
}

void Shell::on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto& job = *self->filter_;
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    const std::string& where = job.private_folder.empty() ? job.folder : job.private_folder;
    if (filter) {
        log::get(log::kLib)->info("content filter {} compiled into {}", job.id, where);
        if (job.private_folder.empty()) self->forget_other_filters(WEBKIT_USER_CONTENT_FILTER_STORE(store));
        self->use_filter(filter);
        return;
    }
    std::string why = filter_failure(where, job.id, error_text(error));
    log::get(log::kLib)->warn("the content filter could not be compiled into {}: {}", where, why);
    job.failures.push_back(where + " (" + why + ")");
    self->remove_private_filter();
    self->next_filter_folder();
}

// A private folder of this run (0700) under the next base, and the filter
// compiled into it; when none is left, the program cannot start.
void Shell::next_filter_folder() {
    auto& job = *filter_;
    while (!job.bases.empty()) {
        std::string base = job.bases.front();
        job.bases.erase(job.bases.begin());
        std::string pattern = base + "/" + kExecutable + "-filter-XXXXXX";
        if (!g_mkdtemp_full(pattern.data(), 0700)) {
            int err = errno;
            std::string why = g_strerror(err);
            log::get(log::kLib)->warn("no private folder for the content filter in {}: {}", base, why);
            job.failures.push_back(base + " (" + why + ")");
            continue;
        }
        job.private_folder = pattern;
        WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(pattern.c_str());
        compile_filter(store);
        g_object_unref(store);
        return;
    }
    std::string text =
        "The filter that keeps its page to its own hosts could not be stored in any of these folders:\n\n";
    for (const auto& f : job.failures) text += "    " + f + "\n";
    text += "\nFree some space in one of them or make it writable, then start the program again.";
    log::get(log::kLib)->error("the content filter could not be stored anywhere; the page is not loaded");
    std::string folders;
    for (const auto& f : job.failures) folders += (folders.empty() ? "" : "; ") + f;
    std::fprintf(stderr, "%s: the content filter could not be stored anywhere: %s\n", kExecutable, folders.c_str());
    show_cannot_start(context_.title() + " cannot start", text);
}

// Filters of earlier rule sets (another update host, an older program)
// would stay in the cache for good: they go once the current one is there.
void Shell::forget_other_filters(WebKitUserContentFilterStore* store) {
    g_object_ref(store);
    webkit_user_content_filter_store_fetch_identifiers(
        store, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<Shell*>(data);
            auto* st = WEBKIT_USER_CONTENT_FILTER_STORE(source);
            gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(st, result);
            for (gchar** id = ids; id && *id; ++id) {
                std::string name = *id;
                bool ours = name == kFilterName || name.rfind(std::string(kFilterName) + "-", 0) == 0;
                if (!ours || name == self->filter_->id) continue;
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
void Shell::use_filter(WebKitUserContentFilter* filter) {
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view_), filter);
    webkit_user_content_filter_unref(filter);
    filter_ready_ = true;
    if (load_waiting_) {
        load_waiting_ = false;
        load_page();
    }
}

// The private folder of this run, if there is one, and what is in it. The
// filter in use stays in memory.
void Shell::remove_private_filter() {
    if (!filter_ || filter_->private_folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(filter_->private_folder, ec);
    if (ec)
        log::get(log::kLib)->warn("the content filter's private folder {} could not be removed: {}",
                                  filter_->private_folder, ec.message());
    filter_->private_folder.clear();
}

}  // namespace zoduraz::app
