#!/usr/bin/env python3
"""The voice-bot tab's speech-output, speech-recognition and calendar pages
of the real `orvane` under Xvfb, with fake-voicebot adopted as its speech
backend: opening hours typed into the interval dialog and saved, copied and
pasted between days, a voice preview played through a stand-in `paplay` that
keeps the WAV, the calendar connection test and the manual sync, the
microphone test on a machine without a microphone.

    voicebot_pages.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a step's
check fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import json
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, fake_request, free_port, wait_until  # noqa: E402

VOICE_BOT_TAB = (484, 82)
PAGE_TTS, PAGE_STT, PAGE_CALENDAR = (292, 148), (434, 148), (568, 148)
SAVE, STOP = (114, 981), (1191, 981)
ADD_SATURDAY = (1071, 538)
COPY_SATURDAY, PASTE_SUNDAY = (980, 538), (1010, 567)
DIALOG_APPLY = (817, 609)
SYNC_SWITCH = (57, 670)
CALDAV_URL, CALDAV_USER, CALDAV_PASSWORD, CALDAV_NAME = (582, 786), (313, 833), (852, 833), (313, 881)
VOICE_PLAY = (114, 427)
MIC_TEST = (114, 584)
OPEN_CALENDAR = (1034, 208)
# With the focus on "Testen" the sync card stands at the bottom of the page.
TEST_BUTTON, SYNC_BUTTON = (89, 906), (180, 906)
CALDAV_PASSWORD_SCROLLED = (852, 779)


def requests_to(port, path):
    return [r for r in fake_request(port, "GET", "/_fake/requests") if r["path"] == path]


def stand_in_player(folder):
    """A `paplay` on PATH that keeps a copy of every file it is given."""
    kept = folder / "kept"
    kept.mkdir()
    player = folder / "paplay"
    player.write_text('#!/bin/sh\ncp "$1" "%s/$(date +%%s%%N).wav"\n' % kept)
    player.chmod(0o755)
    return kept


def main(build, shots):
    check = Checks()

    tools = Path(tempfile.mkdtemp(prefix="orvane-player-"))
    kept = stand_in_player(tools)
    os.environ["PATH"] = "%s:%s" % (tools, os.environ.get("PATH", ""))
    with ScreenSession(build, shots) as s:
        vb = s.start_fake_voicebot("--wav-bytes", "3200")
        llm = s.start_fake_llm({"GET /api/tags": {"json": {"models": [{"name": "qwen2.5:7b"}]}}})
        s.write_app_file("server-config.json", {"host": "127.0.0.1", "port": vb, "internalPort": free_port()})
        s.write_app_file("settings.json", {"ollama_host": "http://127.0.0.1:%d" % llm})
        s.start_app()
        s.sign_in("anna", "sicheres-passwort")
        s.click(*VOICE_BOT_TAB, pause=3)
        wait_until(lambda: fake_request(vb, "GET", "/api/voicebot/status")["status"] == "running", 60, "the bot to run")
        s.click(*STOP, pause=2)

        # Opening hours: Saturday 09:00-13:30 typed into the dialog's focused field.
        s.click(*PAGE_CALENDAR, pause=2)
        s.click(*ADD_SATURDAY, pause=2)
        s.type_interval("0900", "1330")
        s.shot("20-interval-dialog")
        s.click(*DIALOG_APPLY, pause=1.5)
        s.click(*COPY_SATURDAY, pause=1)
        s.click(*PASTE_SUNDAY, pause=1)
        s.shot("21-hours-pasted")
        s.click(*SAVE, pause=3)
        s.shot("22-hours-saved")
        config = json.loads((s.home / "Documents/Orvane/VoiceBot/voice_bot_config.json").read_text())
        hours = json.loads(config["openingHours"])
        check(isinstance(config["openingHours"], str), "the opening hours are stored as JSON text")
        check(hours.get("sa") == ["09:00-13:30"], "Saturday holds the typed window")
        check(hours.get("so") == ["09:00-13:30"], "Sunday holds the pasted window")
        check(hours.get("mo") == ["08:00-12:00", "14:00-17:00"], "Monday keeps its windows")

        # Calendar sync: the test sends what is on the screen, the sync saves first.
        s.click(*SYNC_SWITCH, pause=1.5)
        s.replace_field(*CALDAV_URL, "http://127.0.0.1:5232/praxis/termine/")
        s.replace_field(*CALDAV_USER, "praxis")
        s.replace_field(*CALDAV_PASSWORD, "richtig")
        s.replace_field(*CALDAV_NAME, "Praxis")
        s.shot("23-sync-fields")
        for _ in range(4):
            s.key("Tab", pause=0.2)
        s.shot("24-test-focused")
        s.click(*TEST_BUTTON, pause=2)
        s.shot("25-test-success")
        tests = requests_to(vb, "/api/voicebot/caldav/test")
        check(bool(tests) and json.loads(tests[-1]["body"]) == {
            "calendarProvider": "caldav", "caldavUrl": "http://127.0.0.1:5232/praxis/termine/",
            "caldavUser": "praxis", "caldavPassword": "richtig", "caldavCalendarName": "Praxis",
            "outlookClientId": "", "outlookTenantId": "common", "outlookClientSecret": ""},
            "Testen sends the calendar on screen")
        s.key("Return", pause=1)
        fake_request(vb, "POST", "/_fake/rule", {"method": "POST", "path": "/api/voicebot/caldav/test",
                                         "json": {"success": False, "message": "401 Unauthorized: Passwort falsch"}})
        s.replace_field(*CALDAV_PASSWORD_SCROLLED, "falsch")
        s.click(*TEST_BUTTON, pause=2)
        s.shot("26-test-failure")
        tests = requests_to(vb, "/api/voicebot/caldav/test")
        check(json.loads(tests[-1]["body"])["caldavPassword"] == "falsch", "the second test sends the changed password")
        s.key("Return", pause=1)
        s.replace_field(*CALDAV_PASSWORD_SCROLLED, "richtig")
        s.click(*SYNC_BUTTON, pause=2)
        s.shot("28-sync-success")
        syncs = requests_to(vb, "/api/voicebot/caldav/sync")
        check(len(syncs) == 1 and json.loads(syncs[-1]["body"])["caldavUser"] == "praxis", "Jetzt Sync sends the saved configuration")
        config = json.loads((s.home / "Documents/Orvane/VoiceBot/voice_bot_config.json").read_text())
        check(config["enableCaldav"] is True and config["caldavUrl"] == "http://127.0.0.1:5232/praxis/termine/",
              "Jetzt Sync saved first")
        fake_request(vb, "POST", "/_fake/rule", {"method": "POST", "path": "/api/voicebot/caldav/sync",
                                         "json": {"success": False, "message": "Sync fehlgeschlagen: 401 Unauthorized"}})
        s.click(*SYNC_BUTTON, pause=2)
        s.shot("29-sync-failure")
        check(fake_request(vb, "GET", "/api/voicebot/status")["status"] == "stopped", "the bot stayed stopped")

        # Speech output: the selected voice's stored preview through the stand-in player.
        s.click(*PAGE_TTS, pause=2)
        s.shot("30-tts")
        s.click(*VOICE_PLAY, pause=3)
        wavs = sorted(kept.glob("*.wav"))
        check(len(wavs) == 1 and wavs[0].read_bytes()[:4] == b"RIFF" and wavs[0].stat().st_size == 3200,
              "the preview reached the player as a WAV")
        previews = requests_to(vb, "/api/voicebot/tts/preview")
        check(bool(previews) and json.loads(previews[-1]["body"])["speaker"] == "serena", "the preview asked for the shown voice")

        # Speech recognition: no microphone on this machine.
        s.click(*PAGE_STT, pause=2)
        s.shot("31-stt")
        s.click(*MIC_TEST, pause=2)
        s.shot("32-mic-test")

        # "Terminkalender öffnen" opens the database browser on the appointments.
        s.click(*PAGE_CALENDAR, pause=1.5)
        s.xdo("mousemove", "600", "500")
        for _ in range(10):
            s.xdo("click", "4")
        time.sleep(0.5)
        s.click(*OPEN_CALENDAR, pause=3)
        s.shot("33-appointments")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
