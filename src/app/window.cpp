// The window "main": built hidden around the web view, shown at the page's
// request, its size, position and maximized or full-screen state kept
// across starts; closing it ends the application. And the modal error box.

#include <algorithm>
#include <future>
#include <mutex>

#include "app/icon.hpp"
#include "app/shell_internal.hpp"
#include "base/log.hpp"

namespace zoduraz::app {

void Shell::raise() {
    on_main([this] {
        if (window_) present_window();
    });
}

// Unminimize, show and focus "main" (main thread).
void Shell::present_window() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

// Shows a modal error box on the main thread and waits until it is
// closed, by the operator or through `control` from another thread.
void Shell::error_box(const std::string& text, const std::string& caption, platform::ErrorBoxControl& control) {
    struct Box {
        std::mutex mutex;
        GtkWidget* dialog = nullptr;
        bool closed = false;
        std::promise<void> done;
        void close() {  // main thread
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            if (dialog) gtk_widget_destroy(dialog);
            dialog = nullptr;
            done.set_value();
        }
    };
    auto box = std::make_shared<Box>();
    auto finished = box->done.get_future();
    on_main([this, box, text, caption] {
        GtkWidget* dialog =
            gtk_message_dialog_new(window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr,
                                   GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        {
            std::lock_guard lock(box->mutex);
            if (box->closed) {
                gtk_widget_destroy(dialog);
                return;
            }
            box->dialog = dialog;
        }
        auto* holder = new std::shared_ptr<Box>(box);
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkDialog*, gint, gpointer d) { (*static_cast<std::shared_ptr<Box>*>(d))->close(); }),
            holder, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Box>*>(d); }, GConnectFlags(0));
        gtk_widget_show(dialog);
    });
    control.on_close_request([this, box] { on_main([box] { box->close(); }); });
    finished.wait();
}

commands::CommandResult Shell::show_main_window() {
    auto done = std::make_shared<std::promise<commands::CommandResult>>();
    auto result = done->get_future();
    on_main([this, done] {
        if (!window_) {
            done->set_value(commands::CommandResult::fail("main window not found"));
            return;
        }
        present_window();
        platform::mark_main_window_shown();
        log::get(log::kLib)->info("main window shown at the page's request");
        if (!gtk_window_is_active(GTK_WINDOW(window_)))
            log::get(log::kLib)->debug("the window manager has not given the main window focus yet");
        done->set_value(commands::CommandResult::unit());
    });
    return result.get();
}

// The program cannot run its page (no folder holds the content filter):
// the window comes up with `heading` and `text` in place of the web view,
// which has loaded nothing, and the program ends with 101 when it is
// closed.
void Shell::show_cannot_start(const std::string& heading, const std::string& text) {
    cannot_start_ = true;
    if (!window_) return request_exit(101);
    show_in_window(heading, text);
}

// The window shows `heading` and `text` in place of the web view, and is up;
// with a `button` (its label) that loads the page given up again.
void Shell::show_in_window(const std::string& heading, const std::string& text, const char* button) {
    if (!window_) return;
    if (view_ && gtk_widget_get_parent(GTK_WIDGET(view_)) == window_) {
        g_object_ref(view_);  // kept, empty, for the callbacks that hold it
        gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    }
    if (message_) gtk_widget_destroy(message_);
    // The text can be selected and copied, not selected when it is shown.
    g_object_set(gtk_settings_get_default(), "gtk-label-select-on-focus", FALSE, nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(box, 48);
    gtk_widget_set_margin_end(box, 48);
    GtkWidget* title = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<span size='x-large' weight='bold'>%s</span>", heading.c_str());
    gtk_label_set_markup(GTK_LABEL(title), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    GtkWidget* body = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
    gtk_label_set_selectable(GTK_LABEL(body), TRUE);
    gtk_label_set_xalign(GTK_LABEL(body), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(body), 90);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), body, FALSE, FALSE, 0);
    GtkWidget* load = nullptr;
    if (button) {
        load = gtk_button_new_with_label(button);
        gtk_widget_set_halign(load, GTK_ALIGN_START);
        g_signal_connect(load, "clicked",
                         G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<Shell*>(d)->load_given_up_page(); }),
                         this);
        gtk_box_pack_start(GTK_BOX(box), load, FALSE, FALSE, 0);
    }
    message_ = box;
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer d) {
                         auto* self = static_cast<Shell*>(d);
                         if (self->message_ == w) self->message_ = nullptr;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), box);
    present_window();
    // The button has the keyboard: Enter loads the page again.
    if (load) gtk_widget_grab_focus(load);
    // The window is up: the start-up watchdog has nothing to add.
    platform::mark_main_window_shown();
}

// The window "main", hidden, with the web view in it.
void Shell::create_window() {
    const auto& def = context_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), def.width, def.height);
    GdkGeometry hints{};
    hints.min_width = def.min_width;
    hints.min_height = def.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), def.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), def.decorations);
    gtk_widget_set_name(window_, def.label.c_str());
    icon::set_window_icons(GTK_WINDOW(window_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    restore_window_state();
    // The native window exists from the start, unmapped until the page asks.
    gtk_widget_realize(window_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* self = static_cast<Shell*>(d);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                         self->watch_.stop();  // nothing to ask
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

void Shell::restore_window_state() {
    auto states = load_window_states(window_state_path());
    auto it = states.find(context_.window.label);
    if (it == states.end()) return;
    state_ = it->second;
    int w = std::max(state_.width, context_.window.min_width);
    int h = std::max(state_.height, context_.window.min_height);
    gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
    if (state_.x && state_.y) gtk_window_move(GTK_WINDOW(window_), *state_.x, *state_.y);
    if (state_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (state_.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
}

// The normal size and position, kept while the window is neither
// maximized nor full screen.
void Shell::capture_geometry() {
    if (!window_ || state_.maximized || state_.fullscreen || !gtk_widget_get_visible(window_)) return;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    state_.width = w;
    state_.height = h;
    state_.x = x;
    state_.y = y;
}

void Shell::save_window_state() {
    if (!window_) return;
    capture_geometry();
    if (state_.width <= 0) {
        state_.width = context_.window.width;
        state_.height = context_.window.height;
    }
    auto states = load_window_states(window_state_path());
    states[context_.window.label] = state_;
    if (!save_window_states(window_state_path(), states))
        log::get(log::kLib)->warn("window state could not be saved to {}", window_state_path());
}

gboolean Shell::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    static_cast<Shell*>(data)->capture_geometry();
    return FALSE;
}

gboolean Shell::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->state_.maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->state_.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// Closing "main" ends the application with code 0: the window goes
// away at once, the page gets a moment to hand over unsaved settings.
gboolean Shell::on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (std::string(gtk_widget_get_name(w)) != "main") return FALSE;
    self->save_window_state();
    self->state_saved_ = true;
    gtk_widget_hide(w);
    self->request_exit(0);
    return TRUE;
}

}  // namespace zoduraz::app
