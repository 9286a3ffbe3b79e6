"""A desktop portal that takes every request to open an address and never answers it, as a
portal does while it waits for the user (and, as every portal, answers proxy lookups). Each address goes to a file, one a line. Started
with the session bus in DBUS_SESSION_BUS_ADDRESS; prints "ready" once it owns its name and
ends by itself after the given number of seconds."""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NODE = """<node><interface name="org.freedesktop.portal.OpenURI">
  <method name="OpenURI">
    <arg type="s" name="parent_window" direction="in"/><arg type="s" name="uri" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.ProxyResolver">
  <method name="Lookup"><arg type="s" name="uri" direction="in"/><arg type="as" name="proxies" direction="out"/></method>
  <property name="version" type="u" access="read"/>
</interface></node>"""


def main(record, seconds):
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    held = []  # the calls it never answers

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "Lookup":  # with the portals in use, GLib asks this one for proxies too
            invocation.return_value(GLib.Variant("(as)", (["direct://"],)))
        elif method == "OpenURI":
            with open(record, "a") as f:
                f.write(params.unpack()[1] + "\n")
            held.append(invocation)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_property(*_):
        return GLib.Variant("u", 4)

    for interface in Gio.DBusNodeInfo.new_for_xml(NODE).interfaces:
        bus.register_object("/org/freedesktop/portal/desktop", interface, on_call, on_property, None)

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   acquired, lambda *_: loop.quit())
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
