#!/usr/bin/env python3
"""Error texts staff read, on the real `orvane` under Xvfb with the tree's own
`basion` (fake-whisper-server as its whisper program) on a fresh install:
no TTS model, and a model hub (fake-hub on loopback) that answers every
request of the default model with HTTP 500 and a JSON body.

  1. The bot's start is refused because no TTS model is there: the badge
     reads "Fehler", beside it stands what to do, and neither the
     status page's live log nor the backend's log route carries a stack frame.
  2. "Modell herunterladen" against that hub: the banner shows the German
     sentence, and no JSON ("detail", braces) reaches the screen.

    error_texts.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a check
fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import json
import re
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import (VOICE_BOT_BANNER, VOICE_BOT_HEADER, Checks, ScreenSession, crop_text,  # noqa: E402
                           screen_words, wait_until)

VOICE_BOT_TAB = (498, 82)
PAGE_TTS, PAGE_STATUS = (293, 148), (703, 148)
START = (1309, 981)
SETTINGS_TAB, PAGE_WHISPER = (235, 82), (339, 162)
LOG_BOX = (50, 392, 1070, 300)  # x, y, width, height of the live log

DEFAULT_MODEL = "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"
HUB_DETAIL = "Speicherdienst ausgefallen"
# A frame line of a recorded throw ("#3 0x7f… libx.so+0x1a2b"), as tesseract may read it.
FRAME = re.compile(r"#\d+\s+0x[0-9a-f]{4,}|\+0x[0-9a-f]{3,}", re.IGNORECASE)


def get_json(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return json.loads(r.read())


def start_failing_hub(s):
    """fake-hub answering the default model's listing (and any Whisper file)
    with HTTP 500 and a JSON body."""
    failing = {"status": 500, "json": {"detail": HUB_DETAIL, "trace": ["hub.py:12"]}}
    routes = {"/api/models/%s/revision/main" % DEFAULT_MODEL: failing}
    for model in ("small", "large-v3-turbo"):
        routes["/ggerganov/whisper.cpp/resolve/main/ggml-%s.bin" % model] = failing
    return s.start_fake_hub(routes)


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        backend = s.use_own_backend()
        s.extra_env["HF_ENDPOINT"] = start_failing_hub(s)
        s.start_app()
        s.sign_in("anna", "sicheres-passwort")
        s.click(*VOICE_BOT_TAB, pause=3)

        # 1. The start refused for the missing model.
        def status():
            try:
                return get_json(backend, "/api/voicebot/status")
            except OSError:
                return {}

        wait_until(lambda: status().get("status") is not None, 90, "the backend's voice bot")
        if status().get("status") != "error":
            s.click(*START, pause=1.0)
        blocked = wait_until(lambda: status().get("status") == "error" and status(), 90, "the refused start")
        message = blocked.get("error_message") or ""
        check(message.startswith("Voice-Bot-Start blockiert:"), "the backend refuses the start: " + message)
        time.sleep(2.0)  # a poll of the app
        shot = s.shot("01-start-blocked")
        text = crop_text(shot, VOICE_BOT_HEADER, scale=3)
        check("Fehler" in text, "the badge reads Fehler")
        check(all(w in text.lower() for w in ("sprachausgabe-modell vorhanden", "herunterladen", "lokaler", "modellordner")),
              "beside the badge stands what to do, both ways (read: %s)" % text[:300])

        s.click(*PAGE_STATUS, pause=2.5)
        text = log_text(s, s.shot("02-status-log"))
        check("Voice-Bot Worker" in text and "blockiert" in text, "the live log shows the German error")
        found = FRAME.search(text)
        check(found is None, "the live log shows no stack frame" + (": " + found.group(0) if found else ""))
        lines = get_json(backend, "/api/voicebot/logs")["logs"]
        framed = [line for line in lines if FRAME.search(line) or "\n" in line]
        check(not framed, "no line of the bot's log carries a frame" + "".join("\n     " + f for f in framed))

        # 2. The hub answers 500 with JSON.
        s.click(*PAGE_TTS, pause=2.5)
        shot = s.shot("03-tts-page")
        box = find_words(s, shot, "Modell", "herunterladen", below=180)
        check(box is not None, "the TTS page offers \"Modell herunterladen\"")
        if box is not None:
            s.click(*box, pause=1.0)
            wait_until(lambda: "Fehler beim Download" in (status().get("download_progress") or ""), 90,
                       "the failed download")
            progress = status()["download_progress"]
            check("Fehler aufgetreten" in progress and HUB_DETAIL in progress and "{" not in progress,
                  "the backend's text is German with the hub's message only: " + progress)
            time.sleep(2.0)
            shot = s.shot("04-download-failed")
            text = s.text(shot)
            banner = crop_text(shot, VOICE_BOT_BANNER, scale=3)
            check("Fehler beim Download" in banner and "Server" in banner,
                  "the banner shows the German sentence (read %r)" % banner)
            # A brace anywhere else is as likely a box's edge read by tesseract.
            raw = [w for w in ("detail", "trace") if w in text] + (["{"] if "{" in banner else [])
            check(not raw, "no JSON on the screen" + (" (seen: %s)" % ", ".join(raw) if raw else ""))

        # 3. The same hub for a Whisper model: the prefix said once, no JSON.
        s.click(*SETTINGS_TAB, pause=2.5)
        s.click(*PAGE_WHISPER, pause=2.5)
        shot = s.shot("05-whisper-page")
        label = find_words(s, shot, "", "Whisper-Modell", below=180)
        check(label is not None, "the speech recognition page shows \"Whisper-Modell\"")
        if label is not None:
            # large-v3 (installed) is the last of the list: the one above it is not installed.
            s.click(label[0] + 150, label[1] + 24, pause=1.0)
            s.key("Up")
            s.key("Return", pause=1.5)
            box = find_words(s, s.shot("06-whisper-other-model"), "Modell", "herunterladen", below=180)
            check(box is not None, "a model that is not there offers \"Modell herunterladen\"")
            if box is not None:
                s.click(*box, pause=1.0)
                seen = wait_until(lambda: (lambda t: "Whisper-Download" in t and t)(s.text(s.shot("07-whisper-failed"))),
                                  60, "the Whisper download's error")
                check(seen.count("Whisper-Download") == 1, "\"Whisper-Download\" is said once (read: %s)" % seen[-400:])
                check("Fehler aufgetreten" in seen, "the Whisper error is a German sentence")
                raw = [w for w in ("detail", "{", HUB_DETAIL) if w in seen]
                check(not raw, "no JSON of the hub on the screen" + (" (seen: %s)" % ", ".join(raw) if raw else ""))

        log = s.log("orvane")
        check(not FRAME.search("\n".join(l for l in log.splitlines() if "[VoiceBot]" in l and "DEBUG" not in l)),
              "the app's log holds no frame in a voice-bot line")
    return check.exit_code()


def log_text(s, shot):
    """What tesseract reads in the live log's box (light text on dark)."""
    return crop_text(shot, LOG_BOX, gray=True, negate=True)


def find_words(s, shot, first, second, below):
    """The centre of `second` on the screenshot where tesseract reads it
    right after `first`, further down than `below`, or None (the start hint
    near the top uses the same words)."""
    previous = ""
    for text, left, top, width, height in screen_words(shot):
        if (not first or previous == first) and second in text and top > below:
            return left + width // 2, top + height // 2
        previous = text
    return None



if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
