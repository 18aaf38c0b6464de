#!/usr/bin/env python3
"""Unsaved edits of the voice-bot tab in the real `orvane` under Xvfb, with
fake-voicebot adopted as its speech backend: a SIP host typed on "Telefonie
(SIP)" is still there after a visit to "Einstellungen" and is then saved; a
refused "Pegelschwelle" saved from the SIP page brings its page back with
the focus in the field, so the next keys correct it; an end before the start
in "Sprechzeiten einstellen" keeps the dialog open with the reason in it.

    voicebot_edits.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a step's
check fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, crop_text, fake_request, free_port, stored_key, wait_until  # noqa: E402

SETTINGS_TAB, VOICE_BOT_TAB = (235, 82), (484, 82)
PAGE_SIP, PAGE_STT, PAGE_CALENDAR = (70, 148), (434, 148), (568, 148)
SAVE, STOP = (114, 981), (1191, 981)
SIP_HOST = (223, 274)
# Areas tesseract reads: the host field with its label; the notice (light on
# dark), which stands just above the button bar.
SIP_HOST_BOX = (30, 240, 420, 60)
NOTICE_BOX = (340, 910, 720, 45)
STT_THRESHOLD = (325, 254)
ADD_SATURDAY = (1071, 538)
DIALOG_APPLY = (817, 609)
HOST = "praxis-telefon.lan"


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        vb = s.start_fake_voicebot()
        llm = s.start_fake_llm({"GET /api/tags": {"json": {"models": [{"name": "qwen2.5:7b"}]}}})
        s.write_app_file("server-config.json", {"host": "127.0.0.1", "port": vb, "internalPort": free_port()})
        s.write_app_file("settings.json", {"ollama_host": "http://127.0.0.1:%d" % llm})
        config_file = s.home / "Documents/Orvane/VoiceBot/voice_bot_config.json"

        def stored(key):
            return stored_key(config_file, key)

        s.start_app()
        s.sign_in("anna", "sicheres-passwort")
        s.click(*VOICE_BOT_TAB, pause=3)
        # The main screen starts the bot by itself; a running bot locks the fields.
        wait_until(lambda: fake_request(vb, "GET", "/api/voicebot/status")["status"] == "running", 60, "the bot to run")
        s.click(*STOP, pause=2)
        wait_until(lambda: fake_request(vb, "GET", "/api/voicebot/status")["status"] == "stopped", 30, "the bot to stop")
        time.sleep(1)

        # -- the SIP host survives a visit to another main tab
        s.replace_field(*SIP_HOST, HOST)
        typed = s.shot("01-host-typed")
        check(HOST in crop_text(typed, SIP_HOST_BOX), "the typed host stands in \"Host / IP\"")
        check(stored("sipHost") != HOST, "the host is not saved by typing it")
        s.click(*SETTINGS_TAB, pause=2.5)
        settings = s.shot("02-settings")
        check("Version" in s.text(settings), "\"Einstellungen\" shows its own page")
        s.click(*VOICE_BOT_TAB, pause=2.5)
        back = s.shot("03-back-on-voice-bot")
        seen = crop_text(back, SIP_HOST_BOX)
        check(HOST in seen, "the host is still there after \"Einstellungen\" (read: %r)" % seen)
        s.click(*SAVE, pause=1)
        try:
            wait_until(lambda: stored("sipHost") == HOST, 20, "the saved host")
        except TimeoutError:
            pass
        s.shot("04-saved")
        check(stored("sipHost") == HOST, "the saved voice-bot config holds the host (got %r)" % stored("sipHost"))

        # -- a refused value on another page: its page, the focus in the field
        s.click(*PAGE_STT, pause=1.5)
        s.shot("05-stt-page")
        s.replace_field(*STT_THRESHOLD, "0")
        s.click(*PAGE_SIP, pause=1.5)
        s.click(*SAVE, pause=1)
        refused = s.shot("06-threshold-refused")
        said = crop_text(refused, NOTICE_BOX, negate=True)
        check("Sprachschwelle von 1 bis 32767" in said, "the notice names the speech threshold (read: %r)" % said)
        check("Pegelschwelle" in s.text(refused), "the speech-recognition page is shown again")
        # No click: the keys go where the focus was put, over the refused value.
        s.type("450")
        s.click(*SAVE, pause=1)
        try:
            wait_until(lambda: stored("speechThreshold") == 450, 20, "the corrected threshold")
        except TimeoutError:
            pass
        s.shot("07-threshold-corrected")
        check(stored("speechThreshold") == 450, "the keys typed next were saved (got %r)" % stored("speechThreshold"))

        # -- an end before the start keeps the dialog open, says why, keeps the text
        s.click(*PAGE_CALENDAR, pause=2)
        s.click(*ADD_SATURDAY, pause=2)
        s.type_interval("1200", "0800")
        s.click(*DIALOG_APPLY, pause=1.5)
        dialog = s.shot("08-dialog-refused")
        text = s.text(dialog)
        check("Ende muss nach dem Beginn" in text, "the dialog says why it cannot take the window")
        check("Sprechzeiten" in text and "12:00" in text, "the dialog stays open with the start as typed")
        # The focus is in "Bis (Ende)": the corrected end, then Enter applies.
        s.key("ctrl+a")
        s.type("1800")
        s.key("Return", pause=1.5)
        s.shot("09-dialog-applied")
        s.click(*SAVE, pause=1)
        try:
            wait_until(lambda: json.loads(stored("openingHours") or "{}").get("sa") == ["12:00-18:00"], 20,
                       "the saved Saturday")
        except TimeoutError:
            pass
        s.shot("10-hours-saved")
        check(json.loads(stored("openingHours") or "{}").get("sa") == ["12:00-18:00"],
              "Saturday holds the corrected window (got %r)" % stored("openingHours"))
        check(stored("sipHost") == HOST, "the host stays saved")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
