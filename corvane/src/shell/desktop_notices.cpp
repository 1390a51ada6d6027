#include "corvane/shell/desktop_notices.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace corvane::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct PendingNotice {
  tray::NoticeTarget::Done done;
};

void notify_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingNotice*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    pending->done({});
  } else {
    pending->done(std::unexpected(error_text(error)));
  }
  delete pending;
}

class DesktopNotices final : public tray::NoticeTarget {
 public:
  ~DesktopNotices() override {
    if (bus_) g_object_unref(bus_);
  }

  void show(const tray::TrayNotice& notice, Done done) override {
    if (bus_ && g_dbus_connection_is_closed(bus_)) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus_) {
        done(std::unexpected(error_text(error)));
        return;
      }
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "", notice.title.c_str(),
                                   notice.body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus_, kService, kPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, notify_answered,
                           new PendingNotice{std::move(done)});
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<tray::NoticeTarget> desktop_notice_target() {
  return std::make_shared<DesktopNotices>();
}

}  // namespace corvane::shell
