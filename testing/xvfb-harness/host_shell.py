#!/usr/bin/env python3
"""The window shell of the real `orvane` under Xvfb: the clipboard question
as a line edit's context menu shows it (xclip owns the X clipboard), the
folder dialog of "Netzwerk & Sync", and the end of the program when its
window closes, with the backend it started.

    host_shell.py BUILD_DIR SHOTS_DIR

The app starts the tree's own `basion` (fake-whisper-server as its whisper
program). Screenshots go to SHOTS_DIR; the script ends with status 1 when a
check fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, wait_until  # noqa: E402

SETTINGS_TAB = (235, 82)
BASE_FIELD, BASE_PICK = (680, 302), (1322, 304)
SAVE_ALL = (700, 983)
# The context menu opens at the click; "Paste" is its fifth entry.
PASTE_OFFSET = (45, 100)
# Qt's folder dialog, centred over the window.
NEW_FOLDER, DIRECTORY_FIELD = (933, 316), (700, 652)
DIALOG_TITLE = "Basisordner auswählen oder neuen Ordner anlegen"
# The backend is gone within one 0.2 s watch interval of the app's end;
# generous, as under load.
BACKEND_BOUND_S = 2.0


def darkest(shot, x, y, w, h):
    """Darkest grey value (0 black .. 1 white) in a box of a screenshot."""
    out = subprocess.run(["convert", str(shot), "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-colorspace",
                          "Gray", "-format", "%[fx:minima]", "info:"], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        backend_port = s.use_own_backend()
        settings_file = s.home / "Documents/Orvane/settings.json"

        def stored_base():
            try:
                return json.loads(settings_file.read_text()).get("dexmora_network_base")
            except (OSError, ValueError):
                return None

        def save_and_read(expected):
            s.click(*SAVE_ALL, pause=1.0)
            try:
                wait_until(lambda: stored_base() == expected, 15, "the saved base folder")
            except TimeoutError:
                pass
            return stored_base()

        def frame():
            out = subprocess.run(["xdotool", "getwindowgeometry", s.window], env=s.env(), capture_output=True,
                                 text=True, check=True).stdout
            return " ".join(out.split()[3:])  # "Position: X,Y (screen: 0) Geometry: WxH"

        s.start_app()
        before = frame()
        s.sign_in("anna", "sicheres-passwort")
        after = frame()
        check(before == after, "the window keeps its frame from the sign-in card to the main screen (%s)" % after)
        app = s.app_pid()
        backend = wait_until(lambda: [p for p in s.descendants(app) if "basion" in s.command_of(p)], 60,
                             "the backend the app starts")[0]
        wait_until(lambda: s._answers(backend_port), 60, "the backend's port")
        s.click(*SETTINGS_TAB, pause=2)

        # -- the clipboard: an image alone offers no text, text does
        image = s.home / "bild.png"
        subprocess.run(["convert", "-size", "16x16", "xc:red", "png:" + str(image)], check=True)
        owner = s.spawn("xclip-image", ["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                        str(image)])
        time.sleep(0.8)
        s.xdo("mousemove", *map(str, BASE_FIELD))
        s.xdo("click", "3")
        time.sleep(1.0)
        menu = s.shot("01-menu-image-on-clipboard")
        paste = (BASE_FIELD[0] + PASTE_OFFSET[0], BASE_FIELD[1] + PASTE_OFFSET[1])
        grey = darkest(menu, paste[0] - 25, paste[1] - 9, 50, 18)
        check(grey > 0.45, "with an image on the clipboard \"Paste\" is greyed out (darkest %.2f)" % grey)
        s.click(*paste, pause=0.5)  # a disabled entry does nothing
        s.key("Escape")
        owner.terminate()
        owner.wait(5)

        pasted = "/srv/praxis/Ablage-aus-der-Zwischenablage"
        text_file = s.home / "text.txt"
        text_file.write_text(pasted)
        owner = s.spawn("xclip-text", ["xclip", "-quiet", "-selection", "clipboard", "-i", str(text_file)])
        time.sleep(0.8)
        s.xdo("mousemove", *map(str, BASE_FIELD))
        s.xdo("click", "3")
        time.sleep(1.0)
        menu = s.shot("02-menu-text-on-clipboard")
        dark = darkest(menu, paste[0] - 25, paste[1] - 9, 50, 18)
        check(dark < 0.3, "with text on the clipboard \"Paste\" is enabled (darkest %.2f)" % dark)
        s.click(*paste, pause=1.0)
        s.shot("03-text-pasted")
        check(save_and_read(pasted) == pasted, "pasting put the clipboard's text into the field")
        owner.terminate()
        owner.wait(5)

        # -- the folder dialog: a folder made inside it is the answer
        def dialog_open():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", DIALOG_TITLE], env=s.env(),
                                 capture_output=True, text=True)
            return bool(out.stdout.split())

        s.click(*BASE_PICK, pause=1.5)
        check(bool(wait_until(dialog_open, 10, "the folder dialog")), "\"…\" opens the folder dialog with its title")
        s.shot("04-folder-dialog")
        s.click(*NEW_FOLDER, pause=1.0)
        s.key("ctrl+a")
        s.type("Praxisablage 2027", pause=0.3)
        s.key("Return", pause=1.0)
        s.shot("05-new-folder-made")
        s.replace_field(*DIRECTORY_FIELD, "Praxisablage 2027")
        s.key("Return", pause=1.5)  # "Choose"
        made = s.home / "Praxisablage 2027"
        check(made.is_dir(), "the dialog made the new folder")
        check(not dialog_open(), "choosing closes the dialog")
        s.shot("06-folder-chosen")
        check(save_and_read(str(made)) == str(made), "the field shows the chosen folder's path")

        # -- Escape answers no value: the field stays as it was
        s.click(*BASE_PICK, pause=1.5)
        wait_until(dialog_open, 10, "the folder dialog again")
        s.key("Escape", pause=1.0)
        check(not dialog_open(), "Escape closes the dialog")
        s.shot("07-after-escape")
        check(save_and_read(str(made)) == str(made), "after Escape the field is unchanged")

        # -- closing the window ends the app with status 0, and its backend
        family = [p for p in s.descendants(app) if s.alive(p)]
        commands = {p: s.command_of(p) for p in family}
        closed_at = time.monotonic()
        status = s.close_window()
        ended_at = time.monotonic()
        check(status == 0, "closing the window ends orvane with status 0 (got %s)" % status)
        print("orvane ended %.2f s after the close" % (ended_at - closed_at))
        gone = {}
        limit = ended_at + 30
        while time.monotonic() < limit and len(gone) < len(family):
            for p in family:
                if p not in gone and not s.alive(p):
                    gone[p] = time.monotonic() - ended_at
            time.sleep(0.02)
        for p in family:
            print("  %-70s gone %s" % (commands[p][:70], "%.2f s after orvane" % gone[p] if p in gone else "NEVER"))
        check(backend in gone and gone[backend] <= BACKEND_BOUND_S,
              "the backend is gone within %.1f s of orvane's end" % BACKEND_BOUND_S)
        check(len(gone) == len(family), "every process the app started is gone")
        log = s.log("orvane")
        check("UNCAUGHT ERROR" not in log, "no UNCAUGHT ERROR in the log")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
