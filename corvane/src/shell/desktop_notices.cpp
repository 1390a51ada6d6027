#include "corvane/shell/desktop_notices.hpp"

#include <gio/gio.h>

#include <expected>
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

// A connection of our own to the session bus: the process's shared one would end the process
// when the bus goes away.
std::expected<GDBusConnection*, std::string> connect_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected(error_text(error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return std::unexpected(error_text(error));
  return bus;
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
      auto bus = connect_session_bus();
      if (!bus) {
        done(std::unexpected(std::move(bus.error())));
        return;
      }
      bus_ = *bus;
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
