/*
 * Shows the administrator's dialogs with GTK: a window asking for a PIN twice, a confirmation of
 * changed settings and an error box. Each begins with toolkit(), which starts GTK on first use;
 * without a display the answer is no PIN, a refusal, or a line on the error stream. The PIN window
 * runs a main loop of its own. Its handlers share one PinWindow and finish by destroying the
 * window, which ends the loop.
 */
#include "corvane/shell/admin_dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane/host_admin/dialog_content.hpp"
#include "corvane/host_admin/elevated_launch.hpp"
#include "corvane/i18n/i18n.hpp"
#include "corvane/i18n/language.hpp"
#include "shell/app_icons.hpp"
#include "shell/message_box.hpp"

namespace corvane::shell {

namespace {

namespace ha = corvane::host_admin;
using zv::control::WipedString;

std::string text_of(std::string_view key) {
  return i18n::i18n_text(i18n::process_language(), key);
}

// The PIN window's widgets and its answer, for the one call of ask_pin that shows it.
struct PinWindow {
  GtkWidget* window = nullptr;
  GtkWidget* first = nullptr;
  GtkWidget* second = nullptr;
  GMainLoop* loop = nullptr;
  // Set only by on_ok() after both entries were accepted, so Cancel and the close box leave it
  // empty.
  std::optional<WipedString> pin;
};

WipedString field_text(GtkWidget* entry) {
  return WipedString(ha::pin_field_text(gtk_entry_get_text(GTK_ENTRY(entry))));
}

// The entry's buffer zeroes the text it deletes: the PIN leaves no copy in the toolkit.
void clear_field(GtkWidget* entry) {
  // A count of -1 deletes everything up to the end.
  gtk_entry_buffer_delete_text(gtk_entry_get_buffer(GTK_ENTRY(entry)), 0, -1);
}

void on_ok(GtkButton*, gpointer data) {
  auto* w = static_cast<PinWindow*>(data);
  WipedString first = field_text(w->first);
  WipedString second = field_text(w->second);
  if (ha::pin_entries_accepted(zv::control::view_of(first), zv::control::view_of(second))) {
    w->pin = std::move(first);
    // Cleared while the entries still exist, as destroying the window takes them with it. The PIN
    // is stored before that too, because the destruction ends the loop in ask_pin().
    clear_field(w->first);
    clear_field(w->second);
    gtk_widget_destroy(w->window);
  }
  // Refused: the window stays as it is and says nothing; both copies are wiped as they go.
  zv::control::wipe_string(first);
  zv::control::wipe_string(second);
}

void on_cancel(GtkButton*, gpointer data) {
  gtk_widget_destroy(static_cast<PinWindow*>(data)->window);
}

// OK, Cancel and the close box meet here, so the loop has one place where it ends.
void on_destroyed(GtkWidget*, gpointer data) {
  g_main_loop_quit(static_cast<PinWindow*>(data)->loop);
}

GtkWidget* pin_entry(GtkFixed* layout, int y) {
  GtkWidget* entry = gtk_entry_new();
  // The typed characters are masked; the input purpose below is a hint for on-screen keyboards.
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PIN);
  gtk_widget_set_size_request(entry, 320, 28);
  gtk_fixed_put(layout, entry, 20, y);
  return entry;
}

GtkWidget* button(GtkFixed* layout, const std::string& label, int x) {
  GtkWidget* b = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_size_request(b, 140, 32);
  gtk_fixed_put(layout, b, x, 120);
  return b;
}

// A box with OK (the default) and, when asked, Cancel in the dialog language.
gint run_box(const std::string& text, const std::string& caption, GtkMessageType type,
             const char* icon_name, bool with_cancel) {
  // The box is created with GTK_BUTTONS_NONE, so this list supplies its buttons.
  std::vector<std::pair<std::string, gint>> buttons = {{"OK", GTK_RESPONSE_OK}};
  if (with_cancel) buttons.emplace_back(text_of("admin.dialog.cancel"), GTK_RESPONSE_CANCEL);
  // After the answer the pending events are run, so that the closed box leaves the screen even if
  // the caller runs no main loop afterwards.
  const gint answer =
      run_message_box(text, caption, type, GTK_BUTTONS_NONE, icon_name, GTK_RESPONSE_OK, buttons);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return answer;
}

}  // namespace

// `started_` is negative until the first call, then 1 or 0, and a failed start is not tried again.
// gtk_init_check() reports a missing display, where gtk_init() would end the process.
bool GtkAdminDialogs::toolkit() {
  if (started_ < 0) {
    started_ = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    if (started_ == 1) set_default_app_icons();
  }
  return started_ == 1;
}

// No value means that the dialogs can be shown; otherwise the text says why not.
std::optional<std::string> GtkAdminDialogs::unavailable() {
  if (toolkit()) return std::nullopt;
  // The text of a failure outside the catalogue, as the platform's are: in Russian.
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY is treated like an unset one; any other value is named in the second message.
  if (display == nullptr || *display == '\0')
    return std::string("окно администратора не открыть: дисплей не передан (DISPLAY не задан)");
  return "окно администратора не открыть: дисплей " + std::string(display) + " не открывается";
}

std::optional<WipedString> GtkAdminDialogs::ask_pin(std::string_view title) {
  if (!toolkit()) return std::nullopt;
  // The handlers get the address of this local, which holds because the loop below ends before the
  // function returns.
  PinWindow w;
  w.loop = g_main_loop_new(nullptr, FALSE);
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), std::string(title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), 360, 220);
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  gtk_window_move(GTK_WINDOW(w.window), 100, 100);
  gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);
  auto* layout = GTK_FIXED(gtk_fixed_new());
  gtk_widget_set_size_request(GTK_WIDGET(layout), 360, 220);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(layout));
  w.first = pin_entry(layout, 20);
  w.second = pin_entry(layout, 70);
  GtkWidget* ok = button(layout, "OK", 20);
  GtkWidget* cancel = button(layout, text_of("admin.dialog.cancel"), 200);
  g_signal_connect(ok, "clicked", G_CALLBACK(on_ok), &w);
  g_signal_connect(cancel, "clicked", G_CALLBACK(on_cancel), &w);
  // The close box destroys the window, which answers as Cancel does.
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroyed), &w);
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  // Blocks until on_destroyed() quits the loop. The window and its entries are gone by then and
  // must not be used, so only the loop is left to release.
  g_main_loop_run(w.loop);
  g_main_loop_unref(w.loop);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // A member of a local is not moved on return by itself, hence the explicit std::move.
  return std::move(w.pin);
}

// Only OK confirms: Cancel, another way of closing the box, or no display gives false. Warnings
// change the icon and the message type, not the buttons.
bool GtkAdminDialogs::confirm_settings(std::string_view title,
                                       const std::vector<ha::SettingChange>& changes,
                                       std::string_view warnings) {
  if (!toolkit()) return false;
  const bool warn = !warnings.empty();
  return run_box(ha::settings_confirmation_text(changes, warnings), std::string(title),
                 warn ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION,
                 warn ? "dialog-warning" : "dialog-question", true) == GTK_RESPONSE_OK;
}

void GtkAdminDialogs::show_error(std::string_view text) {
  // Also on the standard error stream; without a display as the one line the application shows.
  const bool shown = toolkit();
  // Without a display the prefix comes first and line breaks turn into spaces, so `a` and `b` on
  // two lines come out as `a b` on one.
  std::string line = shown ? std::string(text) : std::string(host_admin::kUnshownReasonPrefix);
  if (!shown)
    for (const char c : text) line += c == '\n' ? ' ' : c;
  std::fprintf(stderr, "%s\n", line.c_str());
  if (!shown) return;
  run_box(std::string(text), text_of("admin.dialog.error.caption"), GTK_MESSAGE_ERROR,
          "dialog-error", false);
}

}  // namespace corvane::shell
