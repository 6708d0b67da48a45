#pragma once
// The web view's content filter, which keeps every load to the program's
// origin and the update host. Its compiled form is kept in the cache folder
// under an identifier that carries a digest of the rules, so a compiled
// filter of the same rules is taken as it is and a changed rule set
// (another update host) is compiled anew; the filters of other rule sets
// there are removed once it is. When the cache folder cannot take it (read
// only, full, not a folder, a folder where the compiled filter belongs) it
// is compiled into a private folder of this run (0700), under the runtime
// folder or else the temporary folder, which the shell removes at the exit.
// Each folder that fails is logged with its reason in the system's words.
//
// What it tells the shell: the filter is in the view's content manager (a
// load given to `when_in_view` goes then, never before), or no folder could
// hold it (logged, one line on standard error, and `Nowhere` with each
// folder's reason; nothing is loaded then). Everything after `prepare` runs
// on the event loop of the main thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace zoduraz::app {

// The compiled content filter's identifier for `rules`: its name and the
// SHA-256 of the rules' text, so that a changed rule set never takes the
// filter of the old one.
std::string filter_identifier(const std::string& rules);

class ContentFilter {
public:
    // No folder could hold the filter: "folder (reason)" of each, in the
    // order they were tried.
    using Nowhere = std::function<void(const std::vector<std::string>& failures)>;

    ContentFilter() = default;
    ~ContentFilter();
    ContentFilter(const ContentFilter&) = delete;
    ContentFilter& operator=(const ContentFilter&) = delete;

    // The filter for `content` (the view's): the cache folder's compiled
    // filter is looked up first.
    void prepare(WebKitUserContentManager* content, Nowhere nowhere);
    // Runs `load` once the filter is in the view: at once when it is,
    // otherwise when it gets there (the last one given waits).
    void when_in_view(std::function<void()> load);
    // The private folder of this run, if there is one, and what is in it.
    // The filter in use stays in memory.
    void remove_private_folder();

private:
    static void on_loaded(GObject* store, GAsyncResult* result, gpointer data);
    void compile(WebKitUserContentFilterStore* store);
    static void on_saved(GObject* store, GAsyncResult* result, gpointer data);
    void next_folder();
    void forget_others(WebKitUserContentFilterStore* store);
    void use(WebKitUserContentFilter* filter);

    WebKitUserContentManager* content_ = nullptr;  // a reference of its own
    Nowhere nowhere_;
    std::string rules_;
    std::string id_;
    std::string folder_;                 // the cache folder's store
    std::vector<std::string> bases_;     // where a private folder may go, in order
    std::string private_folder_;         // this run's, while it holds the filter
    std::vector<std::string> failures_;  // "folder (reason)" of each that could not
    bool in_view_ = false;
    std::function<void()> waiting_;  // a load asked for before
};

}  // namespace zoduraz::app
