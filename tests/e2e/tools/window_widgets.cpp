// What a program's windows show, as the accessibility bus sees them:
// window_widgets <pid> [<button label>]. Prints one JSON object with the
// texts of the labels and the buttons of the program with that process id
// ({"labels": [...], "buttons": [...]}), and presses the button with the
// given label when one is named (its "click" action, as a screen reader
// does). Exits 0, or 1 when the program is not on the bus or has no such
// button, with the reason on standard error. The end-to-end tests read the
// windows that the program draws itself (not its page) with it; the program
// and this tool must share one session bus.

#include <atspi/atspi.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Found {
    std::vector<std::string> labels, buttons;
    AtspiAccessible* press = nullptr;
};

std::string name_of(AtspiAccessible* a) {
    gchar* name = atspi_accessible_get_name(a, nullptr);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

void walk(AtspiAccessible* a, const char* press, Found& found, int depth) {
    if (depth > 64) return;
    const AtspiRole role = atspi_accessible_get_role(a, nullptr);
    if (role == ATSPI_ROLE_LABEL) found.labels.push_back(name_of(a));
    if (role == ATSPI_ROLE_PUSH_BUTTON) {
        std::string name = name_of(a);
        if (press && name == press && !found.press) found.press = static_cast<AtspiAccessible*>(g_object_ref(a));
        found.buttons.push_back(std::move(name));
    }
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        walk(child, press, found, depth + 1);
        g_object_unref(child);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: window_widgets <pid> [<button label>]\n");
        return 2;
    }
    const auto pid = static_cast<guint>(std::stoul(argv[1]));
    const char* press = argc == 3 ? argv[2] : nullptr;
    if (atspi_init() < 0) {
        std::fprintf(stderr, "no accessibility bus\n");
        return 1;
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* app = nullptr;
    const gint n = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < n && !app; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (child && atspi_accessible_get_process_id(child, nullptr) == pid) app = child;
        else if (child) g_object_unref(child);
    }
    if (!app) {
        std::fprintf(stderr, "process %u is not on the accessibility bus\n", pid);
        return 1;
    }
    Found found;
    walk(app, press, found, 0);
    std::printf("%s\n", nlohmann::json{{"labels", found.labels}, {"buttons", found.buttons}}.dump().c_str());
    if (!press) return 0;
    if (!found.press) {
        std::fprintf(stderr, "no button \"%s\"\n", press);
        return 1;
    }
    AtspiAction* action = atspi_accessible_get_action_iface(found.press);
    GError* error = nullptr;
    const bool done = action && atspi_action_do_action(action, 0, &error);
    if (!done) std::fprintf(stderr, "the button could not be pressed: %s\n", error ? error->message : "no action");
    return done ? 0 : 1;
}
