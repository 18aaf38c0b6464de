#!/usr/bin/env python3
"""Typing into the settings tab of the real `orvane` under Xvfb while its
refreshes answer: a folder typed key by key into "Whisper-Modellordner"
(every key reads the model folder again), and a click on "Worker (Anzahl)"
right after editing "Ollama Host URL" (leaving the host field fetches the
model list). Each typed value must arrive whole; the saved settings file
shows what the fields held.

    settings_typing.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a check
fails. Coordinates are those of the 1400x1000 screen the session makes.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, stored_key, wait_until  # noqa: E402

SETTINGS_TAB = (235, 82)
PAGES_Y = 162
MODEL_PAGE, WHISPER_PAGE = (195, PAGES_Y), (339, PAGES_Y)
MODEL_FOLDER = (682, 484)
HOST, WORKERS = (298, 259), (1228, 259)
SAVE_ALL = (700, 983)
FOLDER = "/home/praxis/modelle"


def main(build, shots):
    check = Checks()

    with ScreenSession(build, shots) as s:
        # The model list answers after a moment, as a server on the network does.
        llm = s.start_fake_llm({"GET /api/tags": {"json": {"models": [{"name": "qwen2.5:7b"}]}, "delay_ms": 300}})
        s.write_app_file("settings.json", {"ollama_host": "http://127.0.0.1:%d" % llm, "max_parallel_workers": 2})
        settings_file = s.home / "Documents/Orvane/settings.json"

        def stored(key):
            return stored_key(settings_file, key)

        def save_and_read(key, expected):
            s.click(*SAVE_ALL, pause=1.0)
            try:
                wait_until(lambda: str(stored(key)) == expected, 15, "the saved " + key)
            except TimeoutError:
                pass
            return str(stored(key))

        s.start_app()
        s.sign_in("anna", "sicheres-passwort")
        s.click(*SETTINGS_TAB, pause=2)

        # -- every key of the folder arrives while each one refreshes the model list
        s.click(*WHISPER_PAGE, pause=1.5)
        s.click(*MODEL_FOLDER, pause=0.5)
        s.type(FOLDER, pause=1.5)
        s.shot("01-model-folder-typed")
        got = save_and_read("whisper_model_dir", FOLDER)
        check(got == FOLDER, "\"Whisper-Modellordner\" holds the whole typed folder (got %r)" % got)

        # -- the click after the host field lands in "Worker (Anzahl)"
        host = "http://127.0.0.1:%d" % llm
        s.click(*MODEL_PAGE, pause=1.5)
        s.replace_field(*HOST, host + "/")
        s.key("BackSpace", pause=0)
        s.click(*WORKERS, pause=0)
        s.key("End", pause=0)
        s.key("BackSpace", pause=0)
        s.type("7", pause=1.5)
        s.shot("02-worker-typed")
        got = save_and_read("max_parallel_workers", "7")
        check(got == "7", "the \"7\" typed after the click reached \"Worker (Anzahl)\" (got %r)" % got)
        check(str(stored("ollama_host")) == host, "the edited host was saved (got %r)" % stored("ollama_host"))
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
