#!/usr/bin/env python3
"""Smoke walk of the real `orvane` under Xvfb, as a user would go through it:
sign in, the four main tabs, the update button's dialog, the six voice-bot
pages and the six settings pages, a screenshot of each; then closing the window. The app starts the
tree's own `basion` (fake-whisper-server as its whisper program).

    smoke_walk.py BUILD_DIR [SHOTS_DIR]

Screenshots go to SHOTS_DIR, else to $ORVANE_SHOTS_DIR, else to
BUILD_DIR/screenshots/smoke_walk. Each screenshot is read with tesseract:
it must show the page's own words and no placeholder text; the log must hold
no "UNCAUGHT ERROR" line. The script ends with status 1 when a check fails.
Coordinates are those of the 1400x1000 screen the session makes.
"""
import os
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, wait_until  # noqa: E402

MAIN_TABS_Y = 82
SETTINGS_PAGES_Y = 162
VOICE_BOT_PAGES_Y = 148

# (screenshot name, where to click, words the page must show)
MAIN_TABS = [
    ("01-steuerung-und-status", (82, MAIN_TABS_Y), ["Pipeline", "Verarbeitungs"]),
    ("02-einstellungen", (235, MAIN_TABS_Y), ["Einstellungen", "Version"]),
    ("03-sonvale-server", (366, MAIN_TABS_Y), ["Sonvale", "Server"]),
    ("04-voice-bot", (484, MAIN_TABS_Y), ["Telefonie", "Terminkalender"]),
]
# The update button at the left of the app bar's actions, and its dialog.
UPDATE_BUTTON = ("05-update-dialog", (1300, 43), ["Updates", "pruefen"])
SETTINGS_PAGES = [
    ("11-einstellungen-netzwerk-und-sync", (84, SETTINGS_PAGES_Y), ["Basisordner", "Ordnerstruktur"]),
    ("12-einstellungen-ki-und-worker", (195, SETTINGS_PAGES_Y), ["Ollama"]),
    ("13-einstellungen-spracherkennung", (339, SETTINGS_PAGES_Y), ["Whisper", "Modell"]),
    ("14-einstellungen-gdt-export", (481, SETTINGS_PAGES_Y), ["GDT"]),
    ("15-einstellungen-pipelines", (566, SETTINGS_PAGES_Y), ["Pipeline"]),
    ("16-einstellungen-datenbanken", (659, SETTINGS_PAGES_Y), ["Datenbank"]),
]
VOICE_BOT_PAGES = [
    ("21-voice-bot-telefonie-sip", (70, VOICE_BOT_PAGES_Y), ["SIP", "Asterisk"]),
    ("22-voice-bot-ki-und-dialog", (171, VOICE_BOT_PAGES_Y), ["Prompt"]),
    ("23-voice-bot-sprachausgabe", (293, VOICE_BOT_PAGES_Y), ["TTS-Modell", "Stimme"]),
    ("24-voice-bot-spracherkennung", (435, VOICE_BOT_PAGES_Y), ["Mikrofontest", "Barge-In"]),
    ("25-voice-bot-termine-und-provider", (568, VOICE_BOT_PAGES_Y), ["Buchungszeiten", "Zeitfenster"]),
    ("26-voice-bot-status-und-protokoll", (703, VOICE_BOT_PAGES_Y), ["Protokoll"]),
]

# What a placeholder says, as tesseract may read it (umlauts come out
# either way); the log holds the lines of services that are not built.
PLACEHOLDER = re.compile(r"noch\s+nicht\s+verf|bereich\s+ist\s+noch\s+nicht", re.IGNORECASE)


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        s.use_own_backend()
        s.start_app()
        s.shot("00-anmeldung")
        s.sign_in("anna", "sicheres-passwort")
        # The main screen starts the pipeline and the backend by itself.
        time.sleep(3)

        def visit(name, spot, words):
            s.click(*spot, pause=2.5)
            path = s.shot(name)
            text = s.text(path)
            missing = [w for w in words if w.lower() not in text.lower()]
            check(not missing, "%s shows %s%s" % (name, ", ".join(words),
                                                   " (not seen: %s)" % ", ".join(missing) if missing else ""))
            found = PLACEHOLDER.search(text)
            check(found is None, "%s shows no placeholder%s" % (name, ": " + found.group(0) if found else ""))

        for name, spot, words in MAIN_TABS[:3]:
            visit(name, spot, words)
        visit(*UPDATE_BUTTON)
        s.key("Escape", pause=1.0)
        s.click(*MAIN_TABS[1][1], pause=1.5)
        for name, spot, words in SETTINGS_PAGES:
            visit(name, spot, words)
        visit(*MAIN_TABS[3])
        for name, spot, words in VOICE_BOT_PAGES:
            visit(name, spot, words)

        log = s.log("orvane")
        uncaught = [line for line in log.splitlines() if "UNCAUGHT ERROR" in line]
        check(not uncaught, "no UNCAUGHT ERROR in the log" + ("".join("\n     " + u for u in uncaught)))
        placeholders = [line for line in log.splitlines() if PLACEHOLDER.search(line)]
        check(not placeholders, "no placeholder line in the log" + ("".join("\n     " + p for p in placeholders)))

        s.xdo("windowactivate", "--sync", s.window)
        s.key("alt+F4", pause=0)
        proc = next(p for n, p in s.children if n == "orvane")
        try:
            status = proc.wait(30)
        except Exception:  # noqa: BLE001 - a hung app is a failed check, not a crash
            status = None
        check(status == 0, "closing the window ends orvane with status 0 (got %s)" % status)
    return check.exit_code()


if __name__ == "__main__":
    build_dir = sys.argv[1]
    shots_dir = (sys.argv[2] if len(sys.argv) > 2 else None) or os.environ.get("ORVANE_SHOTS_DIR") \
        or str(Path(build_dir) / "screenshots" / "smoke_walk")
    sys.exit(main(build_dir, shots_dir))
