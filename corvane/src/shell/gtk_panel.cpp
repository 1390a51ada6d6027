#include "shell/gtk_panel.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <functional>

#include "corvane/core/ui_state.hpp"
#include "shell/gtk_shell.hpp"
#include "zv/text/json.hpp"

namespace corvane::shell {

namespace {

// Physical pixels of the desktop in the toolkit's units, which are divided by the window's
// scale factor.
int logical(GtkWidget* w, std::int64_t physical) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(w));
  return static_cast<int>(std::floor(static_cast<double>(physical) / scale));
}

}  // namespace

void GtkPanelLayer::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
}

template <typename T, typename F>
std::optional<T> GtkPanelLayer::on_ui(F fn) {
  if (g_main_context_is_owner(nullptr)) return fn();
  struct Slot {
    std::optional<T> value;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  shell_.post([this, slot, fn = std::move(fn)]() mutable {
    std::optional<T> v;
    if (!shell_.closed()) v = fn();
    {
      std::lock_guard lock(mutex_);
      slot->value = std::move(v);
      slot->done = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return slot->done || closing_; });
  return std::move(slot->value);
}

std::expected<void, std::string> GtkPanelLayer::create() {
  auto made = on_ui<std::expected<panel::XWindowId, std::string>>(
      [this]() -> std::expected<panel::XWindowId, std::string> {
        Application& app = shell_.app();
        const UiState state = app.ui_state();
        return shell_.create_panel_window(init_script(state, app.current_bundle(true)),
                                          state.theme);
      });
  if (!made) return std::unexpected(std::string("приложение завершается"));
  if (!*made) return std::unexpected(std::move(made->error()));
  xid_ = **made;
  made_ = true;
  shown_ = false;
  return {};
}

void GtkPanelLayer::destroy() {
  made_ = false;
  shown_ = false;
  xid_ = 0;
  shell_.post([this] {
    if (GtkWidget* w = shell_.window_widget(kPanelLabel)) gtk_widget_destroy(w);
  });
}

void GtkPanelLayer::destroyed() {
  made_ = false;
  shown_ = false;
  xid_ = 0;
  through_ = false;
}

std::optional<panel::XWindowId> GtkPanelLayer::native_handle() {
  const panel::XWindowId id = xid_;
  if (id == 0) return std::nullopt;
  return id;
}

void GtkPanelLayer::set_position(std::int32_t x, std::int32_t y) {
  y_ = y;
  shell_.post([this, x, y] {
    if (GtkWidget* w = shell_.window_widget(kPanelLabel))
      gtk_window_move(GTK_WINDOW(w), logical(w, x), logical(w, y));
  });
}

void GtkPanelLayer::set_size(std::uint32_t width, std::uint32_t height) {
  shell_.post([this, width, height] {
    GtkWidget* w = shell_.window_widget(kPanelLabel);
    if (!w) return;
    const int lw = std::max(1, logical(w, width)), lh = std::max(1, logical(w, height));
    // The window is not resizable: it takes the size it asks for.
    gtk_widget_set_size_request(w, lw, lh);
    gtk_window_resize(GTK_WINDOW(w), lw, lh);
  });
}

void GtkPanelLayer::show_without_activation() {
  shown_ = true;
  shell_.post([this] {
    GtkWidget* w = shell_.window_widget(kPanelLabel);
    if (!w) return;
    // Mapped without taking the focus: accept-focus and focus-on-map stay off.
    gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
    // The window manager iconifies the panel together with the viewer's window it belongs to;
    // the toolkit keeps that state across a hide and would map the panel iconic the next time,
    // and the window manager would then iconify the viewer's window with it, just restored.
    gtk_window_deiconify(GTK_WINDOW(w));
    gtk_widget_show(w);
  });
}

void GtkPanelLayer::hide() {
  shown_ = false;
  shell_.post([this] {
    if (GtkWidget* w = shell_.window_widget(kPanelLabel)) gtk_widget_hide(w);
  });
}

void GtkPanelLayer::set_click_through(bool on) {
  shell_.post([this, on] {
    GtkWidget* w = shell_.window_widget(kPanelLabel);
    GdkWindow* gdk = w ? gtk_widget_get_window(w) : nullptr;
    if (!gdk || on == through_) return;  // the window changes only when the state does
    through_ = on;
    if (on) {
      // An empty input shape: the pointer's events reach the windows below.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  });
}

std::vector<panel::DisplayScale> GtkPanelLayer::displays() {
  auto found = on_ui<std::vector<panel::DisplayScale>>([] {
    std::vector<panel::DisplayScale> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
      out.push_back({r.x * scale, r.y * scale, static_cast<double>(scale)});
    }
    return out;
  });
  return found.value_or(std::vector<panel::DisplayScale>{});
}

void GtkPanelLayer::emit_ui(std::string_view kind) {
  shell_.emit("panel-ui", zv::text::json_quote(kind), kPanelLabel);
}

void GtkPanelLayer::emit_notice(std::string_view key) {
  shell_.emit("panel-notice", zv::text::json_quote(key), kPanelLabel);
}

namespace {

// One chooser's answer, filled on the windows' thread and read by the dialog's thread.
struct ChooserSlot {
  std::vector<std::string> paths;
  std::string error;
  bool done = false;
};

// What the chooser's response hands its paths to.
struct ChooserCall {
  std::function<void(std::vector<std::string>)> done;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> GtkPanelLayer::choose_files(
    bool folders, const std::string& title) {
  auto slot = std::make_shared<ChooserSlot>();
  const auto finish = [this](const std::shared_ptr<ChooserSlot>& s, std::vector<std::string> paths,
                             std::string error) {
    {
      std::lock_guard lock(mutex_);
      s->paths = std::move(paths);
      s->error = std::move(error);
      s->done = true;
    }
    cv_.notify_all();
  };
  shell_.post([this, slot, folders, title, finish] {
    if (shell_.closed()) return finish(slot, {}, "приложение завершается");
    // Files or folders of the local file system, several at a time, without an owner window;
    // the toolkit's own translated button labels.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), nullptr,
        folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    if (!chooser) return finish(slot, {}, "gtk_file_chooser_native_new failed");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    auto* call = new ChooserCall{
        [finish, slot](std::vector<std::string> paths) { finish(slot, std::move(paths), {}); }};
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* c = static_cast<ChooserCall*>(data);
          std::vector<std::string> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            // The names as the file system keeps them, in its own bytes.
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* n = names; n; n = n->next) {
              paths.emplace_back(static_cast<const char*>(n->data));
              g_free(n->data);
            }
            g_slist_free(names);
          }
          c->done(std::move(paths));
          g_object_unref(dialog);
        }),
        call, +[](gpointer data, GClosure*) { delete static_cast<ChooserCall*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return slot->done || closing_; });
  if (!slot->done) return std::unexpected(std::string("приложение завершается"));
  if (!slot->error.empty()) return std::unexpected(std::move(slot->error));
  return std::move(slot->paths);
}

std::optional<zv::platform::x11::PointerState> GtkPanelLayer::query_pointer() {
  std::lock_guard lock(pointer_mutex_);
  if (!pointer_conn_) {
    auto opened = zv::platform::x11::Connection::open("");
    if (!opened) return std::nullopt;
    pointer_conn_.emplace(std::move(*opened));
  }
  auto p = pointer_conn_->query_pointer();
  if (!p) {
    pointer_conn_.reset();  // opened again by the next call
    return std::nullopt;
  }
  return *p;
}

std::optional<std::pair<double, double>> GtkPanelLayer::pointer() {
  const auto p = query_pointer();
  if (!p) return std::nullopt;
  return std::pair<double, double>{static_cast<double>(p->x), static_cast<double>(p->y)};
}

bool GtkPanelLayer::primary_button_held() {
  const auto p = query_pointer();
  return p && (p->held & 1u) != 0;
}

}  // namespace corvane::shell
