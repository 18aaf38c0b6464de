#!/usr/bin/env python3
"""The voice-bot tab of the real `orvane` under Xvfb, with fake-voicebot
adopted as its speech backend and fake-llm as its Ollama server: every built
page, start and stop of the bot, an error of the stand-in, the text editor.

    voicebot_tab.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a step's
check fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, fake_request, free_port, wait_until  # noqa: E402

# Where the controls stand on the 1400x1000 screen.
VOICE_BOT_TAB = (498, 82)
PAGE_SIP, PAGE_DIALOG, PAGE_STATUS = (70, 148), (171, 148), (703, 148)
SAVE, STOP, START = (114, 981), (1185, 981), (1309, 981)
SIP_HOST = (223, 274)
GREETING_EDIT = (1068, 596)


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        vb = s.start_fake_voicebot("--start-ms", "3000")
        llm = s.start_fake_llm({"GET /api/tags": {"json": {"models": [{"name": "qwen2.5:7b"}, {"name": "llama3:8b"}]}}})
        s.write_app_file("server-config.json", {"host": "127.0.0.1", "port": vb, "internalPort": free_port()})
        s.write_app_file("settings.json", {"ollama_host": "http://127.0.0.1:%d" % llm})
        fake_request(vb, "POST", "/_fake/logs", {"logs": ["[Bot] SIP registriert als ki_bot@127.0.0.1",
                                                  "[DEBUG] RTP-Pegel 120", "[Kalender] Sync bereit"]})
        s.start_app()
        s.shot("00-sign-in")
        s.sign_in("anna", "sicheres-passwort")
        s.click(*VOICE_BOT_TAB, pause=3)
        # The main screen starts the bot by itself once the backend answers.
        wait_until(lambda: fake_request(vb, "GET", "/api/voicebot/status")["status"] == "running", 60, "the bot to run")
        time.sleep(1.5)
        s.shot("01-sip-running")

        s.click(*STOP, pause=2)
        check(fake_request(vb, "GET", "/api/voicebot/status")["status"] == "stopped", "Bot Stoppen stops the bot")
        s.shot("02-sip-stopped")
        s.replace_field(*SIP_HOST, "10.0.0.5")
        s.shot("03-sip-edited")

        s.click(*START, pause=0.8)
        s.shot("04-starting")
        time.sleep(4)
        s.shot("05-running")
        starts = [r for r in fake_request(vb, "GET", "/_fake/requests") if r["path"] == "/api/voicebot/start"]
        check(bool(starts) and json.loads(starts[-1]["body"])["sipHost"] == "10.0.0.5",
              "the start sends the host typed on screen")
        config = json.loads((s.home / "Documents/Orvane/VoiceBot/voice_bot_config.json").read_text())
        check(config["sipHost"] == "10.0.0.5", "the save before the start stored the host")

        fake_request(vb, "POST", "/_fake/status", {"status": "error", "error_message": "SIP-Registrierung fehlgeschlagen"})
        time.sleep(2)
        s.shot("06-error")
        fake_request(vb, "POST", "/_fake/status", {"status": "stopped"})
        s.click(*STOP, pause=2)
        s.shot("07-after-stop")

        s.click(*PAGE_DIALOG, pause=2)
        s.shot("08-dialog")
        s.click(*GREETING_EDIT, pause=2)
        s.shot("09-text-editor")
        s.key("Escape", pause=1)
        s.click(*PAGE_STATUS, pause=2)
        s.shot("10-status")
        s.click(*PAGE_SIP, pause=1)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
