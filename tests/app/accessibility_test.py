#!/usr/bin/python3
# Reads the windows as a screen reader does, through the accessibility bus (AT-SPI): every
# control has a name (and the entries whose label is not enough a description), the Drive state
# is read by its text, and Tab walks the controls of each window (the main window, "Documentos
# emitidos" and "Varios documentos") in a sensible order, by name and role, and comes round.
#   accessibility_test.py PROGRAM
# Run it inside a D-Bus session (see CMakeLists.txt): the bus starts the accessibility bus
# launcher on demand. The test starts its own virtual X server on a display number the server
# picks itself, so tests that run at the same time never share one.
import os
import shutil
import subprocess
import sys
import tempfile
import time


def start_display():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                               "1280x1024x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as answer:
        number = answer.readline().strip()
    if not number:
        server.kill()
        raise SystemExit("FAIL: Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    os.environ.pop("XAUTHORITY", None)
    # The accessibility services the bus starts later (the registry sends the keys) need it too.
    subprocess.run(["dbus-update-activation-environment", "DISPLAY"], check=True)
    return server


# The display first: the accessibility bus starts when pyatspi is loaded, and its services take
# the display from the session's environment.
DISPLAY_SERVER = start_display()

import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

EXPECTED_NAMES = {
    # role: names of the shown controls of that role, in the window's order
    "text": ["Empresa", "Contrasena", "Confirmar contrasena"],
    "password text": ["Contrasena", "Confirmar contrasena"],
    "push button": ["Varios documentos", "Documentos emitidos", "Sello digital",
                    "Conectar con Google Drive", "Seleccionar archivo", "Procesar documento"],
    "check box": ["Ver contrasenas"],
}
TAB_ORDER = ["Empresa", "Sello digital", "Conectar con Google Drive", "Seleccionar archivo",
             "Contrasena", "Ver contrasenas", "Confirmar contrasena", "Vence el",
             "Procesar documento", "Varios documentos", "Documentos emitidos", "Empresa"]
# The other windows, opened from the main window's header, with an empty register and queue:
# the actions that need a row are disabled and so no Tab stop.
OTHER_WINDOWS = {
    "Documentos emitidos": [("Buscar", "text"), ("Documentos emitidos", "table"),
                            ("Cerrar", "push button"), ("Buscar", "text")],
    "Varios documentos": [("Una contrasena para todos", "radio button"),
                          ("Contrasena", "text"),
                          ("Ver contrasenas", "check box"),
                          ("Confirmar contrasena", "text"),
                          ("Vence el", "check box"),
                          ("Agregar documentos", "push button"),
                          ("Elegir lista", "push button"),
                          ("Cola de documentos", "table"),
                          ("Cerrar", "push button"),
                          ("Una contrasena para todos", "radio button")],
}
CONTROL_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT,
                 pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_ENTRY}
FOCUSABLE_ROLES = CONTROL_ROLES | {pyatspi.ROLE_TABLE, pyatspi.ROLE_RADIO_BUTTON,
                                   pyatspi.ROLE_LABEL}

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text)


def find_application(name, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for application in pyatspi.Registry.getDesktop(0):
            if application is not None and application.name == name:
                frames = [child for child in application if child is not None and
                          child.getRole() == pyatspi.ROLE_FRAME]
                if frames:
                    return frames[0]
        time.sleep(0.2)
    return None


def all_nodes(node):
    found = []
    for child in node:
        if child is None:
            continue
        found.append(child)
        found.extend(all_nodes(child))
    return found


def controls(node):
    found = []
    for child in node:
        if child is None:
            continue
        states = child.getState()
        if not states.contains(pyatspi.STATE_SHOWING):
            continue
        if child.getRole() in CONTROL_ROLES:
            found.append(child)
        found.extend(controls(child))
    return found


def focused(node):
    for control in controls(node):
        if control.getState().contains(pyatspi.STATE_FOCUSED):
            return control.name
    return None


def focused_control(node):
    """The focused descendant of node, of any focusable role, as (name, role name)."""
    for child in node:
        if child is None or not child.getState().contains(pyatspi.STATE_SHOWING):
            continue
        if (child.getRole() in FOCUSABLE_ROLES and
                child.getState().contains(pyatspi.STATE_FOCUSED)):
            role = child.getRoleName()
            # Qt reports a masked entry as text or as password text depending on version.
            return (child.name, "text" if role == "password text" else role)
        found = focused_control(child)
        if found is not None:
            return found
    return None


def find_window(name, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for application in pyatspi.Registry.getDesktop(0):
            if application is None or application.name != "selloria":
                continue
            for child in application:
                if child is not None and child.name == name:
                    return child
        time.sleep(0.2)
    return None


def press(window, name):
    for control in controls(window):
        if control.name == name and control.getRole() == pyatspi.ROLE_PUSH_BUTTON:
            control.queryAction().doAction(0)
            return True
    return False


def tab_walk(window, steps):
    """The focus as Tab moves it, steps times, from where it stands."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and focused_control(window) is None:
        time.sleep(0.05)
    order = [focused_control(window)]
    for _ in range(steps):
        pyatspi.Registry.generateKeyboardEvent(23, None, pyatspi.KEY_PRESSRELEASE)  # Tab
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and focused_control(window) == order[-1]:
            time.sleep(0.05)
        order.append(focused_control(window))
    return order


# The alerts a reader is told of, as the bus announces them (object:state-changed:showing on an
# alert). Listened to from the start: the program learns at its start which events are wanted.
heard = []


def on_showing(event):
    source = event.source
    if event.detail1 == 1 and source is not None and source.getRole() == pyatspi.ROLE_ALERT:
        heard.append(source.name)


def main():
    program = sys.argv[1]
    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
    display = DISPLAY_SERVER
    folder = tempfile.mkdtemp()
    # A copy in a folder of its own: the program keeps its files beside it there.
    copy = os.path.join(folder, "selloria")
    shutil.copy(program, copy)
    environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                       XDG_CACHE_HOME=os.path.join(folder, "cache"))
    process = subprocess.Popen([copy], env=environment, stdin=subprocess.DEVNULL)
    try:
        window = find_application("selloria", 15)
        if window is None and process.poll() is not None:
            # The program could not reach the new display (it answers before it accepts every
            # client, now and then): one more start.
            process = subprocess.Popen([copy], env=environment, stdin=subprocess.DEVNULL)
            window = find_application("selloria", 15)
        if window is None:
            print("FAIL: the window is not on the accessibility bus")
            return 1
        check(window.name.startswith("Selloria"), "window name: %r" % window.name)

        shown = controls(window)
        for control in shown:
            check(control.name.strip() != "",
                  "a %s without a name" % control.getRoleName())
        by_role = {}
        for control in shown:
            by_role.setdefault(control.getRoleName(), []).append(control.name)
        for role, names in EXPECTED_NAMES.items():
            present = by_role.get(role, [])
            for name in names:
                if role in ("text", "password text") and name not in present:
                    # Qt reports a masked entry as text or as password text depending on version.
                    other = by_role.get("password text" if role == "text" else "text", [])
                    check(name in other, "no %s named %r (found %r)" % (role, name, present))
                elif role not in ("text", "password text"):
                    check(name in present, "no %s named %r (found %r)" % (role, name, present))
        check(len(shown) == 11, "11 controls shown, found %d: %r" %
              (len(shown), [c.name for c in shown]))
        for control in shown:
            if control.name in ("Empresa", "Contrasena", "Confirmar contrasena",
                                "Ver contrasenas", "Procesar documento"):
                check(control.description.strip() != "",
                      "%r has no description" % control.name)

        # Tab from the first entry, where the keyboard starts, through the window and back.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and focused(window) is None:
            time.sleep(0.05)
        order = [focused(window)]
        for _ in TAB_ORDER[1:]:
            pyatspi.Registry.generateKeyboardEvent(23, None, pyatspi.KEY_PRESSRELEASE)  # Tab
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and focused(window) == order[-1]:
                time.sleep(0.05)
            order.append(focused(window))
        check(order == TAB_ORDER, "Tab order %r" % order)

        # A date the window refuses is told where the focus is not: an alert with the reason
        # appears, and the bus says so as a reader hears it.
        heard.clear()
        for _ in range(TAB_ORDER.index("Vence el")):
            pyatspi.Registry.generateKeyboardEvent(23, None, pyatspi.KEY_PRESSRELEASE)  # Tab
            time.sleep(0.1)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and focused(window) != "Vence el":
            time.sleep(0.05)
        check(focused(window) == "Vence el", "Tab did not reach 'Vence el': %r" % focused(window))
        pyatspi.Registry.generateKeyboardEvent(65, None, pyatspi.KEY_PRESSRELEASE)  # Space
        time.sleep(0.3)
        pyatspi.Registry.generateKeyboardEvent(23, None, pyatspi.KEY_PRESSRELEASE)  # Tab
        time.sleep(0.3)
        yesterday = time.strftime("%d/%m/%Y", time.localtime(time.time() - 86400))
        pyatspi.Registry.generateKeyboardEvent(0, yesterday, pyatspi.KEY_STRING)
        time.sleep(0.3)
        pyatspi.Registry.generateKeyboardEvent(23, None, pyatspi.KEY_PRESSRELEASE)  # Tab
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any("ya paso" in text for text in heard):
            GLib.MainContext.default().iteration(False)
            time.sleep(0.02)
        check(any(text == "La fecha de vencimiento %s ya paso." % yesterday for text in heard),
              "no alert said the date %s had passed: %r" % (yesterday, heard))

        # The Drive state is read by its text, not under a fixed name.
        labels = [child for child in all_nodes(window) if child.getRole() == pyatspi.ROLE_LABEL]
        check(any(label.name == "Drive: No conectado" for label in labels),
              "no label read as 'Drive: No conectado': %r" % [l.name for l in labels])

        # Each other window by Tab: names, roles, order, and round to the start.
        for title, expected in OTHER_WINDOWS.items():
            check(press(window, title), "no button %r in the main window" % title)
            other = find_window(title, 10)
            if other is None:
                check(False, "the window %r did not open" % title)
                continue
            walked = tab_walk(other, len(expected) - 1)
            check(walked == expected, "%s: Tab order %r" % (title, walked))
            for node in all_nodes(other):
                if (node.getRole() in FOCUSABLE_ROLES - {pyatspi.ROLE_LABEL} and
                        node.getState().contains(pyatspi.STATE_SHOWING)):
                    check(node.name.strip() != "" and "&" not in node.name,
                          "%s: a %s named %r" % (title, node.getRoleName(), node.name))
            pyatspi.Registry.generateKeyboardEvent(9, None, pyatspi.KEY_PRESSRELEASE)  # Esc
            time.sleep(0.5)
    finally:
        process.terminate()
        process.wait(10)
        display.terminate()
        display.wait(10)
        shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
