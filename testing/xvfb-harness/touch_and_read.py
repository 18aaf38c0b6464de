#!/usr/bin/env python3
"""What staff touch and read, on the real `orvane` under Xvfb with the tree's
own `basion` (fake-whisper-server as its whisper program, a tiny seeded
speech-output model, fake-llm as the language model), driven with keys,
clicks and the wheel, read back from the screen (tesseract, pixel colours)
and from the files the app writes. One app start:

  - after the Updates dialog closes, Ctrl+Tab switches the main tabs;
  - "kurz" as "Abklingzeit (Sek)" is refused with the field named, and
    nothing is saved;
  - "Weitere Pipeline hinzufügen" opens the new card expanded and in view;
  - the database browser opens over the main window, in it, and Esc
    closes it;
  - the bot's registration at a SIP address that never answers (a loopback
    UDP port the walk holds open) shows its reason beside "Fehler";
  - twenty wheel steps over "Kalender-Anbieter" while the page scrolls
    leave the provider and "CalDAV Server-URL" as they were in the saved
    file;
  - "Jetzt Sync" for Outlook without a mailbox: the page stays where it is,
    and the notice does not cover "E-Mail des Kalender-Postfachs";
  - without a whisper program in the bin folder the speech server's error
    names the missing program and where it goes, also after a stop, and
    the diagnosis says what to put there.

    touch_and_read.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a step's
check fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import json
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import (VOICE_BOT_HEADER, Checks, ScreenSession, crop_text, fake_request,  # noqa: E402
                           free_port, stored_key, wait_until, words_in)
from receptionist_walk import pixels, visible_window  # noqa: E402

USER, PASSWORD = "anna", "sicheres-passwort"
MAIN_TABS_Y = 82
SETTINGS_TAB, SERVER_TAB, VOICE_BOT_TAB = (235, MAIN_TABS_Y), (366, MAIN_TABS_Y), (484, MAIN_TABS_Y)
UPDATE_BUTTON = (1300, 43)
# Settings tab.
SETTINGS_PAGES_Y = 162
PAGE_GDT, PAGE_PIPELINES, PAGE_DATABASES = (481, SETTINGS_PAGES_Y), (567, SETTINGS_PAGES_Y), (658, SETTINGS_PAGES_Y)
SAVE_ALL = (700, 982)
# Voice-bot tab.
PAGE_CALENDAR = (568, 148)
VOICE_BOT_SAVE = (114, 981)
PAGE_RIGHT_MARGIN = (1250, 600)  # inside the page, beside its column: the wheel scrolls it
# Speech-server tab.
SERVER_START, SERVER_STOP, SERVER_DIAGNOSE = (269, 326), (89, 360), (384, 360)
SERVER_ERROR = (25, 375, 420, 130)  # below the buttons, where the error text stands
# Boxes are (x, y, width, height); notices stand at the bottom of the window.
NOTICE_STRIP = (0, 800, 1400, 200)
DIAGNOSIS_REPORT = (392, 320, 616, 340)  # the report in "Verbindungstest & Diagnose"

TTS_MODEL = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"
NOTICE_RED = (0xb9, 0x1c, 0x1c)


def find_words(shot, *wanted, below=0, above=10 ** 6):
    """The box (x, y, w, h) of the first run of words `wanted` tesseract reads
    between y = `below` and `above` (letter case aside: a word beside an
    icon is read in lower case now and then)."""
    found = words_in(shot)
    for i in range(len(found) - len(wanted) + 1):
        run = found[i:i + len(wanted)]
        if all(w[0].lower().startswith(want.lower()) for w, want in zip(run, wanted)) and below < run[0][2] < above:
            x0, y0 = min(w[1] for w in run), min(w[2] for w in run)
            x1, y1 = max(w[1] + w[3] for w in run), max(w[2] + w[4] for w in run)
            return x0, y0, x1 - x0, y1 - y0
    return None


def centre(box):
    x, y, w, h = box
    return x + w // 2, y + h // 2


def red_box(shot, box):
    """The bounding box of the notice's red in a box of a screenshot."""
    x0, y0, w, _ = box
    hits = [(i % w, i // w) for i, p in enumerate(pixels(shot, box))
            if all(abs(a - b) <= 12 for a, b in zip(p, NOTICE_RED))]
    if len(hits) < 200:
        return None
    xs, ys = [h[0] for h in hits], [h[1] for h in hits]
    return x0 + min(xs), y0 + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def overlap(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


def health(port):
    try:
        return fake_request(port, "GET", "/health")
    except OSError:
        return None


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        backend = s.use_own_backend()
        whisper = s.home / ".local/share/Orvane/backend/bin/whisper-server"
        # A SIP address that never answers: a loopback port held open, never read.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        sip_port = silent.getsockname()[1]
        model = s.home / "tts-model"
        subprocess.run([str(s.bin / "make-tts-fixture"), "--seed", "7", "--out", str(model), "--kind", "qwen",
                        "--size", "0b6", "--tiny", "--steer-eos", "never"], check=True, capture_output=True)
        llm = s.start_fake_llm({"GET /api/tags": {"json": {"models": [{"name": "qwen2.5:7b"}]}}})
        s.write_app_file("settings.json", {"ollama_host": "http://127.0.0.1:%d" % llm})
        caldav_url = "http://127.0.0.1:%d/dav/praxis/" % free_port()
        s.write_app_file("VoiceBot/voice_bot_config.json", {
            "sipHost": "127.0.0.1", "sipPort": sip_port, "ttsModel": TTS_MODEL, "ttsModelPaths": {TTS_MODEL: str(model)},
            "enableCaldav": True, "calendarProvider": "caldav", "caldavUrl": caldav_url,
            "outlookClientId": "praxis-app", "outlookTenantId": "praxis-tenant"})
        settings_file = s.home / "Documents/Orvane/settings.json"
        bot_config = s.home / "Documents/Orvane/VoiceBot/voice_bot_config.json"

        s.start_app()
        s.sign_in(USER, PASSWORD)

        # -- the Updates dialog closes; Ctrl+Tab switches the main tabs
        s.click(*UPDATE_BUTTON, pause=1.5)
        opened = wait_until(lambda: visible_window(s, "Updates"), 15, "the Updates dialog")
        check(bool(opened), "the update button opens \"Updates\"")
        s.shot("01-updates")
        # Escape closes it once its check (against a closed port) is done.
        wait_until(lambda: (s.key("Escape", pause=0.6), not visible_window(s, "Updates"))[1], 20, "the dialog to close")
        shot = s.shot("02-updates-closed")
        check("Verarbeitungs-Protok" in s.text(shot), "back on \"Steuerung & Status\"")
        s.key("ctrl+Tab", pause=2.0)
        shot = s.shot("03-ctrl-tab")
        text = s.text(shot)
        check("Alle Einstellungen Speichern" in text, "Ctrl+Tab after the dialog shows \"Einstellungen\"")

        # -- "kurz" as "Abklingzeit (Sek)" is refused and nothing is saved
        s.click(*PAGE_GDT, pause=1.5)
        shot = s.shot("04-gdt-page")
        label = find_words(shot, "Abklingzeit", below=170)
        check(label is not None, "the GDT page shows \"Abklingzeit (Sek)\"")
        if label:
            before = settings_file.read_bytes() if settings_file.exists() else None
            s.replace_field(label[0] + 40, label[1] + label[3] + 14, "kurz")
            s.click(*SAVE_ALL, pause=1.0)
            shot = s.shot("05-cooldown-refused")
            notice = crop_text(shot, NOTICE_STRIP)
            check("Abklingzeit (Sek) ab 0" in notice, "\"kurz\" is refused with the field named (read %r)" % notice)
            check("erfolgreich gespeichert" not in notice, "no success notice for \"kurz\"")
            time.sleep(1.0)
            after = settings_file.read_bytes() if settings_file.exists() else None
            check(after == before, "settings.json is unchanged after the refusal")

        # -- a new pipeline card opens expanded and in view
        s.click(*PAGE_PIPELINES, pause=1.5)
        shot = s.shot("06-pipelines-page")
        add = find_words(shot, "Weitere", "Pipeline", below=170)
        check(add is not None, "the page offers \"Weitere Pipeline hinzufügen\"")
        if add:
            s.click(*centre(add), pause=1.5)
            shot = s.shot("07-new-pipeline")
            title = find_words(shot, "Neue", "Pipeline", below=170, above=960)
            name = find_words(shot, "Pipeline", "Name", below=170, above=960)
            remove = find_words(shot, "Pipeline", "löschen", below=170, above=960)
            check(title is not None, "the new card's title stands in view")
            check(name is not None and remove is not None and (not title or title[1] < name[1] < remove[1]),
                  "the new card is open, \"Pipeline Name\" to \"Pipeline löschen\" in view")

        # -- the database browser opens over the main window; Esc closes it
        s.click(*PAGE_DATABASES, pause=1.5)
        shot = s.shot("08-databases-page")
        browse = find_words(shot, "Datenbank", "aufrufen", below=170)
        check(browse is not None, "the page offers \"Datenbank aufrufen...\"")
        if browse:
            s.click(*centre(browse), pause=2.5)
            shot = s.shot("09-database-browser")
            text = s.text(shot)
            title = find_words(shot, "Datenbankverwaltung")
            check(title is not None and "Datenbank auswählen" in text, "the browser is shown")
            check(not visible_window(s, "Datenbankverwaltung"), "it is no window of its own")
            check(title is not None and title[1] < 120 and "Sonvale Server" not in text,
                  "it covers the main window from its top, main tabs and all")
            s.key("Escape", pause=1.5)
            shot = s.shot("10-browser-closed")
            text = s.text(shot)
            check("Datenbankverwaltung" not in text and "Datenbanken & Verarbeitungsverlauf" in text,
                  "Esc closes the browser and shows the page beneath")

        # -- a registration at an address that never answers: its reason beside "Fehler"
        s.click(*VOICE_BOT_TAB, pause=3.0)
        state = wait_until(lambda: (lambda st: st if st.get("status") == "error" else None)(
            fake_request(backend, "GET", "/api/voicebot/status")), 180, "the failed start", pause=1.0)
        reason = state.get("error_message") or ""
        check(reason == "SIP-Registrierung fehlgeschlagen: keine Antwort von 127.0.0.1:%d." % sip_port,
              "the backend gives up the registration: %s" % reason)
        time.sleep(2.0)  # a poll of the app
        shot = s.shot("11-registration-failed")
        header = crop_text(shot, VOICE_BOT_HEADER, scale=3)
        check("Fehler" in header and "SIP-Registrierung fehlgeschlagen" in header and str(sip_port) in header,
              "beside \"Fehler\" stands the reason (read %r)" % header)

        # -- twenty wheel steps over "Kalender-Anbieter" change nothing
        s.click(*PAGE_CALENDAR, pause=2.0)
        shot = s.shot("12-calendar-page")
        provider = find_words(shot, "Kalender-Anbieter", below=160)
        check(provider is not None, "the calendar page shows \"Kalender-Anbieter\"")
        if provider:
            combo = (600, provider[1] + provider[3] + 16)
            s.xdo("mousemove", *map(str, combo))
            for _ in range(20):
                s.xdo("click", "5")
                time.sleep(0.05)
            time.sleep(1.0)
            shot = s.shot("13-after-wheel")
            moved = find_words(shot, "Kalender-Anbieter", below=0)
            check(moved is not None and moved[1] < provider[1], "the page scrolled under the pointer")
            saved_before = bot_config.stat().st_mtime_ns
            s.click(*VOICE_BOT_SAVE, pause=0.5)
            wait_until(lambda: bot_config.stat().st_mtime_ns != saved_before, 30, "the save")
            time.sleep(0.5)
            check(stored_key(bot_config, "calendarProvider") == "caldav",
                  "the saved provider is still CalDAV (%s)" % stored_key(bot_config, "calendarProvider"))
            check(stored_key(bot_config, "caldavUrl") == caldav_url,
                  "the saved \"CalDAV Server-URL\" is unchanged (%s)" % stored_key(bot_config, "caldavUrl"))

            # -- Outlook without a mailbox: "Jetzt Sync" keeps the page still, its notice clear of the field
            shot = s.shot("14-calendar-saved")
            provider = find_words(shot, "Kalender-Anbieter", below=160)
            s.click(600, provider[1] + provider[3] + 16, pause=1.0)  # the list opens
            s.key("Down")
            s.key("Down")
            s.key("Return", pause=1.0)
            s.xdo("mousemove", *map(str, PAGE_RIGHT_MARGIN))
            for _ in range(20):
                s.xdo("click", "5")
            time.sleep(1.0)
            shot = s.shot("15-outlook")
            sync = find_words(shot, "Jetzt", "Sync", below=160)
            field_label = find_words(shot, "E-Mail", "des", "Kalender-Postfachs", below=160)
            check(sync is not None and field_label is not None, "the Outlook fields and \"Jetzt Sync\" are shown")
            if sync and field_label:
                s.click(*centre(sync), pause=0.3)
                notice = None
                for _ in range(20):
                    shot = s.shot("16-outlook-notice")
                    notice = red_box(shot, (0, 500, 1400, 500))
                    if notice:
                        break
                    time.sleep(0.3)
                text = crop_text(shot, notice) if notice else ""
                check(notice is not None and "Postfach" in text, "the notice asks for the mailbox (read %r)" % text)
                after = find_words(shot, "E-Mail", "des", "Kalender-Postfachs", below=160)
                check(after is not None and abs(after[1] - field_label[1]) <= 2,
                      "\"Jetzt Sync\" left the page where it was (label at %s, before %s)"
                      % (after and after[1], field_label[1]))
                if after and notice:
                    # The caption and the field below it.
                    field = (after[0] - 4, after[1] - 4, 560, after[3] + 42)
                    check(not overlap(notice, field), "the notice %s does not cover the field %s" % (notice, field))

        # -- no whisper program: the error names it and where it goes, also after a stop
        whisper.unlink()
        s.click(*SERVER_TAB, pause=2.5)
        s.click(*SERVER_STOP, pause=2.0)
        wait_until(lambda: health(backend) is None, 30, "the backend to stop")
        s.click(*SERVER_START, pause=2.0)
        state = wait_until(lambda: (lambda h: h if h and not h.get("loading") and h.get("error") else None)(
            health(backend)), 90, "the backend to give up", pause=0.5)
        print("     the backend gave up: %s" % state.get("error"))
        time.sleep(3.0)  # a health poll of the app
        # The home folder's random name escapes tesseract now and then ("_" read as a blank).
        where = ".local/share/Orvane/backend/bin/whisper-server"
        for name, stop in (("17-whisper-missing", False), ("18-after-stop", True)):
            if stop:
                s.click(*SERVER_STOP, pause=3.0)
            shot = s.shot(name)
            said = crop_text(shot, SERVER_ERROR, scale=3)
            joined = "".join(said.split())
            check("whisper-server" in said and "fehlt" in said and "ablegen" in said and where in joined,
                  "%s: the error names the missing program and %s (read %r)" % (name, where, said))
        s.click(*SERVER_DIAGNOSE, pause=4.0)
        shot = s.shot("19-diagnosis")
        text = crop_text(shot, DIAGNOSIS_REPORT)
        check("FEHLT" in text and "whisper-server nicht gefunden" in text and "Ordner legen" in text,
              "the diagnosis says what to put into the bin folder (read %r)" % text)
        s.key("Escape", pause=1.0)

        silent.close()
        log = s.log("orvane")
        check("UNCAUGHT ERROR" not in log, "no UNCAUGHT ERROR in the log")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
