"""A notification area of our own for the window tests: the StatusNotifierWatcher (and a host)
on a test's session bus, which records the items that register, and a reader of an item as a
desktop panel reads it: Title, IconName and IconThemePath, the dbusmenu layout (labels,
enabled, toggle state) and "clicked" events sent to its menu. Shipped nowhere.

    python3 sni_host.py ADDRESS RECORD     # serves until killed; one line per item in RECORD

    from sni_host import Item
    item = Item(address, unique_name, path)
    item.title(), item.icon_name(), item.menu()  # [(id, label, enabled, toggle-state, children)]
    item.click(menu_id)
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def serve(address, record):
    conn = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    items = []

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (where,) = params.unpack()
            service, obj = (sender, where) if where.startswith("/") else (where, "/StatusNotifierItem")
            items.append(f"{service}{obj}")
            with open(record, "a") as f:
                f.write(f"{service} {obj}\n")
            connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (f"{service}{obj}",)))
        invocation.return_value(None)

    def on_get(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    conn.register_object(WATCHER_PATH, node.interfaces[0], on_call, on_get, None)
    for name in (WATCHER, "org.kde.StatusNotifierHost-1"):
        conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", GLib.Variant("(su)", (name, 4)), None,
                       Gio.DBusCallFlags.NONE, -1, None)
    with open(record, "a") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


class Item:
    """One registered item, read the way a panel reads it."""

    def __init__(self, address, service, path):
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.service = service
        self.path = path

    def _call(self, path, interface, method, params, reply_type=None):
        return self.conn.call_sync(self.service, path, interface, method, params,
                                   GLib.VariantType.new(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def prop(self, name):
        (value,) = self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (ITEM, name)), "(v)")
        return value

    def title(self):
        return self.prop("Title")

    def icon_name(self):
        return self.prop("IconName")

    def icon_theme_path(self):
        return self.prop("IconThemePath")

    def menu_path(self):
        return self.prop("Menu")

    def menu(self):
        """The layout below the root: (id, label, enabled, toggle-state, children) per item,
        separators as (id, "-", ...)."""
        _, layout = self._call(self.menu_path(), MENU, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

        def walk(node):
            ident, props, children = node
            label = "-" if props.get("type") == "separator" else props.get("label", "")
            return (ident, label, props.get("enabled", True), props.get("toggle-state", -1),
                    [walk(c) for c in children])

        return [walk(c) for c in layout[2]]

    def find(self, label):
        def search(items):
            for it in items:
                if it[1] == label:
                    return it
                found = search(it[4])
                if found:
                    return found
            return None

        return search(self.menu())

    def click(self, ident):
        self._call(self.menu_path(), MENU, "Event",
                   GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)))


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
