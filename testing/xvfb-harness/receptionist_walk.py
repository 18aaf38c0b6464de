#!/usr/bin/env python3
"""What a receptionist relies on, checked on the real `orvane` under Xvfb,
driven with keys and clicks and read back from the screen (tesseract and
pixel colours) or from the files the app writes. One app start, which lets
the app start the tree's own `basion`:

  - a wrong password, then the right one retyped with keys only, signs in;
  - "81x1" as "Public Port" is refused with the field named, nothing saved;
  - a speech server whose whisper program cannot start shows "Fehler"
    within 2 s of the backend giving up;
  - a TTS download that fails (the model hub is a closed loopback port)
    shows the red error mark and no green check mark;
  - Enter in "Tabelle leeren?" of the database browser empties nothing;
  - the folder chooser's buttons speak German.

    receptionist_walk.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a step's
check fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import json
import re
import sqlite3
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import (VOICE_BOT_BANNER, Checks, ScreenSession, crop_text, screen_words,  # noqa: E402
                           wait_until, words_in)

USER, PASSWORD = "anna", "sicheres-passwort"
MAIN_TABS_Y = 82
SETTINGS_TAB, SERVER_TAB, VOICE_BOT_TAB = (235, MAIN_TABS_Y), (366, MAIN_TABS_Y), (484, MAIN_TABS_Y)
# Speech-server tab.
# Boxes are (x, y, width, height).
PUBLIC_PORT, SERVER_SAVE = (285, 209), (67, 326)
PUBLIC_PORT_TEXT = (145, 200, 280, 20)
SERVER_BADGE = (30, 145, 110, 20)
# Voice-bot tab.
PAGE_TTS = (292, 148)
TTS_DOWNLOAD = (287, 353)
# Settings tab.
SETTINGS_PAGES_Y = 162
PAGE_NETWORK, PAGE_DATABASES = (84, SETTINGS_PAGES_Y), (659, SETTINGS_PAGES_Y)
OPEN_BROWSER = (1282, 219)
BASE_PICK = (1322, 304)
# Database browser, a screen over all of the main window, inside it; the
# window is made to fit the screen with its frame meanwhile.
BROWSER_TITLE = "Datenbankverwaltung"
BROWSER_SIZE = (1400, 960)
FOLDER_DIALOG_TITLE = "Basisordner auswählen oder neuen Ordner anlegen"

# The badge follows the backend's health, checked every 2 s. The walk looks
# at the screen in a loop of its own (a screenshot and a count of red pixels):
# "Fehler" may come up just after one look, so the bound is 2 s plus the
# longest time one look took, measured and stated, and nothing else.
GAVE_UP_BOUND_S = 2.0

# Notices stand at the bottom of the window.
NOTICE_STRIP = (0, 800, 1400, 200)

# "Einträge: 3" as tesseract reads it, with or without its umlaut.
THREE_ROWS = re.compile(r"Eintr\S{1,2}ge:\s*3\b")

RED, GREEN = (0xdc, 0x26, 0x26), (0x16, 0xa3, 0x4a)
BADGE_ERROR_RED = (0xc6, 0x28, 0x28)


def pixels(shot, box):
    """The (r, g, b) pixels of a box of a screenshot."""
    x, y, w, h = box
    data = subprocess.run(["convert", str(shot), "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8",
                           "rgb:-"], check=True, capture_output=True).stdout
    return [tuple(data[i:i + 3]) for i in range(0, len(data) - 2, 3)]


def near(pixel, colour, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def count_near(shot, box, colour, tolerance=40):
    return sum(1 for p in pixels(shot, box) if near(p, colour, tolerance))


def health(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=2) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


def find_word(session, shot, word, below=0, above=10 ** 6):
    """The centre of the first word `word` tesseract reads between y = `below` and `above`."""
    for text, x, y, w, h in screen_words(shot):
        if text == word and below < y < above:
            return x + w // 2, y + h // 2
    return None


def reddish(pixel):
    r, g, b = pixel
    return r > 180 and r - g > 90 and r - b > 90


def find_red(shot, box):
    """The centre of the red pixels in a box of a screenshot (light text on a
    red button escapes tesseract, its colour does not)."""
    x0, y0, w, _ = box
    hits = [(i % w, i // w) for i, p in enumerate(pixels(shot, box)) if reddish(p)]
    if len(hits) < 50:
        return None
    xs, ys = sorted(h[0] for h in hits), sorted(h[1] for h in hits)
    return x0 + xs[len(xs) // 2], y0 + ys[len(ys) // 2]


def visible_window(session, name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=session.env(),
                         capture_output=True, text=True)
    return out.stdout.split()[:1] or None


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        backend_port = s.use_own_backend()
        # A whisper program that cannot start: it fails as soon as the walk
        # touches the trigger, so the moment the backend gives up is known.
        trigger = s.home / "whisper-fails-now"
        whisper = s.home / ".local/share/Orvane/backend/bin/whisper-server"
        whisper.write_text("#!/bin/sh\nwhile [ ! -e '%s' ]; do sleep 0.05; done\n"
                           "echo 'whisper-server: cannot open the model' >&2\nexit 3\n" % trigger)
        whisper.chmod(0o755)
        # A patient database of three rows for the database browser.
        patients = s.home / "patienten.db"
        with sqlite3.connect(patients) as db:
            db.execute("CREATE TABLE patienten (id INTEGER PRIMARY KEY, name TEXT)")
            db.executemany("INSERT INTO patienten (name) VALUES (?)", [("Adler",), ("Berger",), ("Claßen",)])

        def patient_rows():
            with sqlite3.connect(patients) as db:
                return db.execute("SELECT COUNT(*) FROM patienten").fetchone()[0]

        s.write_app_file("settings.json", {"dexmora_patient_db": str(patients)})
        server_config = s.home / "Documents/Orvane/server-config.json"

        s.start_app()

        # -- sign-in: a wrong password, then the right one typed with keys only
        s.create_account(USER, PASSWORD)
        s.type("falsches-passwort")
        s.key("Return", pause=2.0)
        s._wait_for_text(lambda t: "falsch" in t, "the wrong password's notice")
        shot = s.shot("01-wrong-password")
        text = s.text(shot)
        check("Benutzername oder Passwort ist falsch" in text, "a wrong password is refused with its notice")
        s.type(PASSWORD)
        s.shot("02-password-retyped")
        s.key("Return", pause=2.0)
        try:
            s._wait_for_text(lambda t: "Steuerung" in t, "the main screen", timeout=60)
            signed_in = True
        except TimeoutError:
            signed_in = False
        check(signed_in, "the right password retyped after a wrong one signs in (keys only)")
        if not signed_in:
            return check.exit_code()
        s.shot("03-signed-in")

        # -- speech server: "81x1" as "Public Port" is refused, nothing saved
        s.click(*SERVER_TAB, pause=2.5)
        wait_until(lambda: health(backend_port) is not None, 60, "the backend's health")
        before = server_config.read_bytes()
        s.replace_field(*PUBLIC_PORT, "81x1")
        s.click(*SERVER_SAVE, pause=1.5)
        shot = s.shot("04-port-refused")
        notice = crop_text(shot, NOTICE_STRIP)
        check("Bitte einen Public Port von 1 bis 65535 eingeben" in notice,
              "\"81x1\" as \"Public Port\" is refused with the field named (notice read: %r)" % notice)
        check("Server Config gespeichert" not in notice, "no success notice for the refused port")
        shown = crop_text(shot, PUBLIC_PORT_TEXT, scale=3, one_line=True)
        check(shown == "81x1", "the field keeps showing what was typed (read %r)" % shown)
        time.sleep(1.0)
        check(server_config.read_bytes() == before, "server-config.json is unchanged after the refused port")

        # -- speech server: the whisper program fails; "Fehler" within 2 s of the backend giving up
        state = health(backend_port)
        check(bool(state) and state.get("loading") is True,
              "the backend is starting its whisper server (loading: %s)" % (state or {}).get("loading"))
        shot = s.shot("05-server-starting")
        check("Startet" in crop_text(shot, SERVER_BADGE, scale=3, one_line=True), "the badge reads \"Startet...\" meanwhile")
        trigger.touch()
        state = wait_until(lambda: (lambda h: h if h and not h.get("loading") and h.get("error") else None)(
            health(backend_port)), 60, "the backend to give up", pause=0.05)
        gave_up = time.monotonic()
        print("     the backend gave up: %s" % state.get("error"))
        seen = None
        looked = gave_up
        look_period = 0.0  # the longest time between two looks of this loop
        while time.monotonic() - gave_up < 15:
            shot = s.shot("06-server-error")
            taken = time.monotonic()
            red = count_near(shot, SERVER_BADGE, BADGE_ERROR_RED, 30) > 20
            look_period = max(look_period, time.monotonic() - looked)
            looked = time.monotonic()
            if red:
                seen = taken - gave_up
                break
        badge = crop_text(shot, SERVER_BADGE, scale=3, one_line=True)
        check(seen is not None and "Fehler" in badge,
              "the badge reads \"Fehler\" once the backend gave up (read %r)" % badge)
        if seen is not None:
            print("     \"Fehler\" on screen %.2f s after the backend gave up" % seen)
            check(seen <= GAVE_UP_BOUND_S + look_period,
                  "\"Fehler\" shows within %.2f s of giving up (bound %.1f s plus the look's own period %.2f s; "
                  "took %.2f s)" % (GAVE_UP_BOUND_S + look_period, GAVE_UP_BOUND_S, look_period, seen))

        # -- TTS download against a model hub that does not answer: the error mark, no check mark
        s.click(*VOICE_BOT_TAB, pause=3)
        s.click(*PAGE_TTS, pause=2)
        s.shot("07-tts-page")
        s.click(*TTS_DOWNLOAD, pause=1)
        try:
            wait_until(lambda: "Fehler beim Download" in crop_text(s.shot("08-download-failed"), VOICE_BOT_BANNER,
                                                                   scale=3),
                       90, "the failed download", pause=0.5)
            failed = True
        except TimeoutError:
            failed = False
        shot = s.shots / "08-download-failed.png"
        check(failed, "the failed download says \"Fehler beim Download\"")
        line = [w for w in words_in(shot, VOICE_BOT_BANNER, scale=3) if w[0].startswith("Download")]
        if line:
            _, x, y, w, h = line[0]
            row = (VOICE_BOT_BANNER[0], max(0, y - 12), s.WIDTH - VOICE_BOT_BANNER[0], h + 24)
            left = (VOICE_BOT_BANNER[0], row[1], x - VOICE_BOT_BANNER[0], row[3])
            reds, greens = count_near(shot, left, RED), count_near(shot, row, GREEN)
            check(reds > 10, "the banner shows the red error mark (%d red pixels)" % reds)
            check(greens == 0, "the banner shows no green check mark (%d green pixels)" % greens)
        else:
            check(False, "the banner's line is found on the screen")

        # -- database browser: Enter in "Tabelle leeren?" empties nothing
        s.click(*SETTINGS_TAB, pause=2.5)
        s.click(*PAGE_DATABASES, pause=1.5)
        # The browser covers the main window from inside it: the window is
        # made to fit the screen with its frame, so its bottom row shows.
        s.xdo("windowsize", s.window, *map(str, BROWSER_SIZE))
        time.sleep(1.0)
        s.click(*OPEN_BROWSER, pause=2.5)
        wait_until(lambda: BROWSER_TITLE in s.text(s.shot("_browser")), 15, "the database browser")
        shot = s.shot("_browser")
        choice = find_word(s, shot, "Pipeline", above=200) or (500, 51)
        shot.unlink()
        s.click(*choice, pause=1.0)
        s.key("Down")
        s.key("Return", pause=2.0)
        shot = s.shot("09-database-browser")
        text = s.text(shot)
        check(bool(THREE_ROWS.search(text)) and patient_rows() == 3,
              "the browser shows the three rows of \"patienten\" (file: %d)" % patient_rows())
        clear = find_red(shot, (0, BROWSER_SIZE[1] // 2, 400, BROWSER_SIZE[1] // 2))
        check(clear is not None, "the browser shows its button \"Tabelle leeren\"")
        if clear:
            s.click(*clear, pause=1.5)
        shot = s.shot("10-clear-question")
        text = s.text(shot)
        asked = "Möchten Sie alle Einträge aus" in text
        check(asked, "\"Tabelle leeren?\" asks before emptying \"patienten\"")
        s.key("Return", pause=2.0)
        shot = s.shot("11-after-enter")
        text = s.text(shot)
        check(patient_rows() == 3, "Enter in \"Tabelle leeren?\" keeps every row in the file (%d)" % patient_rows())
        check(bool(THREE_ROWS.search(text)), "the browser still shows three rows after Enter")
        check(asked and "Möchten Sie alle Einträge aus" not in text, "Enter closed the question")
        close = find_word(s, shot, "Schließen", below=BROWSER_SIZE[1] // 2)
        if close:
            s.click(*close, pause=1.5)
        check(bool(close) and BROWSER_TITLE not in s.text(s.shot("_browser")), "\"Schließen\" closes the browser")
        (s.shots / "_browser.png").unlink(missing_ok=True)
        s.xdo("windowsize", s.window, str(s.WIDTH), str(s.HEIGHT))
        time.sleep(1.0)

        # -- the folder chooser speaks German
        s.click(*PAGE_NETWORK, pause=1.5)
        s.click(*BASE_PICK, pause=1.5)
        opened = bool(wait_until(lambda: visible_window(s, FOLDER_DIALOG_TITLE), 15, "the folder chooser"))
        check(opened, "\"...\" opens the folder chooser")
        time.sleep(1.0)
        shot = s.shot("12-folder-chooser")
        text = s.text(shot)
        german = [w for w in ("Abbrechen", "Auswählen") if w in text or w.replace("ä", "a") in text]
        english = [w for w in ("Cancel", "Choose", "Look in") if w in text]
        check(len(german) == 2 and not english, "the chooser's buttons read %s (English seen: %s)" % (german, english))
        s.key("Escape", pause=1.0)

        log = s.log("orvane")
        check("UNCAUGHT ERROR" not in log, "no UNCAUGHT ERROR in the log")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
