// Compiles a content filter with WebKit's own store, as the program keeps
// its filter: compile_filter <folder> <identifier> <rules as JSON text>.
// The end-to-end tests use it to put a filter of other rules in the place
// of the program's compiled one. Exits 0 once it is stored, else 1 with
// WebKit's reason on standard error.

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

struct Job {
    GMainLoop* loop;
    int code = 1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: compile_filter <folder> <identifier> <rules JSON>\n");
        return 2;
    }
    Job job{g_main_loop_new(nullptr, FALSE)};
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(argv[1]);
    GBytes* rules = g_bytes_new(argv[3], std::strlen(argv[3]));
    webkit_user_content_filter_store_save(
        store, argv[2], rules, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* job = static_cast<Job*>(data);
            GError* error = nullptr;
            WebKitUserContentFilter* filter =
                webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
            if (filter) {
                webkit_user_content_filter_unref(filter);
                job->code = 0;
            } else {
                std::fprintf(stderr, "compile_filter: %s\n", error ? error->message : "no reason given");
            }
            if (error) g_error_free(error);
            g_main_loop_quit(job->loop);
        },
        &job);
    g_main_loop_run(job.loop);
    g_bytes_unref(rules);
    g_object_unref(store);
    g_main_loop_unref(job.loop);
    return job.code;
}
