#include "shell/gtk_clipboard.hpp"

#include <chrono>
#include <utility>

namespace corvane::shell {

namespace {

constexpr guint kTextTarget = 1;
constexpr guint kHintTarget = 2;
// Clipboard managers that honour it keep a selection with this target out of their history.
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
constexpr std::string_view kSecret = "secret";
// How long a read waits for the owner: 10 attempts of 20 ms.
constexpr std::chrono::milliseconds kReadWait{10 * 20};

GtkClipboard* clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

}  // namespace

struct GtkClipboardPort::Offer {
  GtkClipboardPort* port;
  std::uint64_t id;
  std::string text;
};

namespace {

void offer_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* offer = static_cast<GtkClipboardPort::Offer*>(user);
  if (info == kHintTarget) {
    gtk_selection_data_set(data, gdk_atom_intern_static_string(kPasswordHint), 8,
                           reinterpret_cast<const guchar*>(kSecret.data()),
                           static_cast<gint>(kSecret.size()));
    return;
  }
  gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
}

void offer_clear(GtkClipboard*, gpointer user) {
  auto* offer = static_cast<GtkClipboardPort::Offer*>(user);
  offer->port->offer_ended(offer);
}

// One read: its answer, or nothing yet. Shared by the waiting call and GTK's callback, which
// may come after the call gave up.
struct ReadWait {
  GMainLoop* loop = nullptr;
  bool answered = false;
  bool abandoned = false;
  std::string text;
};

void read_answered(GtkClipboard*, const gchar* text, gpointer user) {
  auto* wait = static_cast<ReadWait*>(user);
  if (wait->abandoned) {
    delete wait;
    return;
  }
  wait->answered = true;
  if (text) wait->text = text;
  g_main_loop_quit(wait->loop);
}

gboolean read_timed_out(gpointer user) {
  g_main_loop_quit(static_cast<GMainLoop*>(user));
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkClipboardPort::~GtkClipboardPort() {
  // An offer still owning the selection keeps a pointer to this port.
  if (current_) {
    if (GtkClipboard* cb = clipboard()) gtk_clipboard_clear(cb);
  }
}

void GtkClipboardPort::offer_ended(Offer* offer) {
  if (current_ == offer) current_ = nullptr;
  delete offer;
}

std::expected<std::uint64_t, ClipboardPort::Fault> GtkClipboardPort::offer_text(
    std::string_view text, bool secret) {
  GtkClipboard* cb = clipboard();
  if (!cb) return std::unexpected(Fault::prepare);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kTextTarget);
  if (secret)
    gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHint), 0, kHintTarget);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* offer = new Offer{this, ++next_id_, std::string(text)};
  // Taking the selection ends our earlier offer (its clear callback runs inside this call).
  const bool taken = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(count), offer_get,
                                                 offer_clear, offer);
  gtk_target_table_free(targets, count);
  if (!taken) {
    delete offer;
    return std::unexpected(Fault::busy);
  }
  current_ = offer;
  gdk_display_flush(gdk_display_get_default());
  return offer->id;
}

bool GtkClipboardPort::clear_if_owned(std::uint64_t offer) {
  if (!current_ || current_->id != offer) return false;
  GtkClipboard* cb = clipboard();
  if (!cb) return false;
  gtk_clipboard_clear(cb);
  gdk_display_flush(gdk_display_get_default());
  return true;
}

std::expected<std::string, ClipboardPort::Fault> GtkClipboardPort::read_text() {
  GtkClipboard* cb = clipboard();
  if (!cb) return std::unexpected(Fault::prepare);
  auto* wait = new ReadWait;
  GMainContext* context = g_main_context_default();
  wait->loop = g_main_loop_new(context, FALSE);
  gtk_clipboard_request_text(cb, read_answered, wait);
  if (!wait->answered) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(kReadWait.count()));
    g_source_set_callback(timer, read_timed_out, wait->loop, nullptr);
    g_source_attach(timer, context);
    g_main_loop_run(wait->loop);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_main_loop_unref(wait->loop);
  wait->loop = nullptr;
  if (!wait->answered) {
    wait->abandoned = true;  // GTK's callback frees it when the owner answers or gives up
    return std::unexpected(Fault::busy);
  }
  std::string text = std::move(wait->text);
  delete wait;
  return text;
}

}  // namespace corvane::shell
