#pragma once
// The tray's notices as desktop notifications: org.freedesktop.Notifications.Notify on the
// user's session bus, sent without waiting (the answer, or its failure, comes back on the
// windows' thread). The bus ($DBUS_SESSION_BUS_ADDRESS) is connected at the first notice and
// again once that connection has closed.
#include <memory>

#include "corvane/tray/tray_hub.hpp"

namespace corvane::shell {

std::shared_ptr<tray::NoticeTarget> desktop_notice_target();

}  // namespace corvane::shell
