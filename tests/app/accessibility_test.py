#!/usr/bin/python3
# Reads the main window as a screen reader does, through the accessibility bus (AT-SPI): every
# control has a name (and the entries whose label is not enough a description), and Tab walks
# the controls in the order of the window's sections.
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

EXPECTED_NAMES = {
    # role: names of the shown controls of that role, in the window's order
    "text": ["Empresa", "Contrasena", "Confirmar contrasena"],
    "password text": ["Contrasena", "Confirmar contrasena"],
    "push button": ["Varios documentos", "Documentos emitidos", "Sello digital",
                    "Conectar con Google Drive", "Seleccionar archivo", "Procesar documento"],
    "check box": ["Ver contrasenas"],
}
TAB_ORDER = ["Empresa", "Sello digital", "Conectar con Google Drive", "Seleccionar archivo", "Contrasena",
             "Ver contrasenas", "Confirmar contrasena", "Procesar documento",
             "Varios documentos", "Documentos emitidos", "Empresa"]
CONTROL_ROLES = {pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT,
                 pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_ENTRY}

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


def main():
    program = sys.argv[1]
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
        check(len(shown) == 10, "10 controls shown, found %d: %r" %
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
