#!/usr/bin/python3
"""Stand-in for the desktop's notification service, for the window tests.

    fake_notifications.py serve LOG        # owns org.freedesktop.Notifications
    fake_notifications.py invoke ID ACTION # the user clicks (ACTION "default": the body)
    fake_notifications.py dismiss ID       # the user closes it

Both run on the session bus of $DBUS_SESSION_BUS_ADDRESS (the tests start a
private one). `serve` answers the notification protocol as a desktop does
(GetCapabilities, GetServerInformation, Notify, CloseNotification) and
appends one JSON line per event to LOG, flushed at once:
  {"event": "ready"}                               the name is owned
  {"event": "notify", "id", "app_name", "summary", "body", "actions", "replaces_id"}
  {"event": "close", "id"}                         CloseNotification from the app
  {"event": "invoked", "id", "action"}             after `invoke`
  {"event": "dismissed", "id"}                     after `dismiss`
`invoke` and `dismiss` reach the serving process through a test interface of
its own, which emits the signals a desktop emits: ActionInvoked followed by
NotificationClosed (reason 2, dismissed by the user) for a click,
NotificationClosed alone for a dismissal.
"""
import json
import sys

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST_INTERFACE = "org.nalto.test.FakeDesktop"
CLOSED_BY_USER = 2
CLOSED_BY_CALL = 3

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.nalto.test.FakeDesktop">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Dismiss"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""


def serve(log_path):
    log = open(log_path, "a", encoding="utf-8")
    next_id = [1]

    def record(**event):
        log.write(json.dumps(event) + "\n")
        log.flush()

    def emit(conn, name, signature, values):
        conn.emit_signal(None, PATH, BUS_NAME, name, GLib.Variant(signature, values))

    def on_call(conn, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake-desktop", "nalto tests", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, _icon, summary, body, actions, _hints, _timeout = args
            nid = replaces_id or next_id[0]
            if not replaces_id:
                next_id[0] += 1
            record(event="notify", id=nid, app_name=app_name, summary=summary, body=body, actions=list(actions),
                   replaces_id=replaces_id)
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            record(event="close", id=args[0])
            emit(conn, "NotificationClosed", "(uu)", (args[0], CLOSED_BY_CALL))
            invocation.return_value(None)
        elif method == "Invoke":
            nid, action = args
            record(event="invoked", id=nid, action=action)
            emit(conn, "ActionInvoked", "(us)", (nid, action))
            emit(conn, "NotificationClosed", "(uu)", (nid, CLOSED_BY_USER))
            invocation.return_value(None)
        elif method == "Dismiss":
            record(event="dismissed", id=args[0])
            emit(conn, "NotificationClosed", "(uu)", (args[0], CLOSED_BY_USER))
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
    loop = GLib.MainLoop()

    def on_bus(conn, _name):
        for interface in node.interfaces:
            conn.register_object(PATH, interface, on_call, None, None)

    def on_name(_conn, _name):
        record(event="ready")

    def on_lost(_conn, _name):
        print("could not own " + BUS_NAME, file=sys.stderr)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, BUS_NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name, on_lost)
    loop.run()
    return 1


def call(method, signature, values):
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    conn.call_sync(BUS_NAME, PATH, TEST_INTERFACE, method, GLib.Variant(signature, values), None,
                   Gio.DBusCallFlags.NONE, 10000, None)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "serve":
        return serve(argv[2])
    if len(argv) == 4 and argv[1] == "invoke":
        return call("Invoke", "(us)", (int(argv[2]), argv[3]))
    if len(argv) == 3 and argv[1] == "dismiss":
        return call("Dismiss", "(u)", (int(argv[2]),))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
