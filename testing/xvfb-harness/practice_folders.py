#!/usr/bin/env python3
"""What the practice's folders and downloads look like to staff, on the real
`orvane` under Xvfb, driven with keys and clicks (no dialog or chooser
replaced), in one start of the app:

  - a second start for the same user shows that the app already runs and
    ends, and starts no backend and no folder API of its own;
  - "Ordnerstruktur als .json exportieren", answered in Qt's own save dialog
    with the proposed name and Enter, writes the file with the folder API's
    content and says so;
  - a new document pipeline whose input folder is missing is named in the
    save notice; after it is deleted again, the folder API serves the
    folders that "Netzwerk & Sync" shows;
  - while "Ordner: Arzt" names a folder on a share that has stopped
    answering (the FUSE stand-in testing/stalling-share), its "..." leaves
    the window answering: a click on another tab shows it within 1 s, and
    the chooser then opens in the base folder;
  - a Whisper download whose body breaks off shows the "unvollständig" text.

    practice_folders.py BUILD_DIR SHOTS_DIR

The walk runs in a network namespace of its own where it can, so the folder
API's fixed port 8182 is its alone. Screenshots go to SHOTS_DIR; the script
ends with status 1 when a check fails. Coordinates are those of the
1400x1000 screen the session makes.
"""
import json
import os
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, crop_text, in_own_network, screen_words, wait_until  # noqa: E402

STALLING_SHARE = Path(__file__).resolve().parent.parent / "stalling-share" / "stalling_share.py"
USER, PASSWORD = "anna", "sicheres-passwort"
SETTINGS_TAB, SERVER_TAB = (235, 82), (366, 82)
PAGES_Y = 162
PAGE_NETWORK, PAGE_WHISPER, PAGE_PIPELINES = (84, PAGES_Y), (339, PAGES_Y), (566, PAGES_Y)
SAVE_ALL = (700, 983)
PAGE_MIDDLE = (700, 600)
# "Netzwerk & Sync", scrolled to its top.
ARZT_PICK = (1322, 675)
PERSONAL_FIELD = (45, 710, 1255, 22)  # x, y, width, height
# "Pipelines" with the four pipelines of a fresh install.
ADD_PIPELINE = (710, 514)
FIFTH_INPUT = (682, 634)
FIFTH_DELETE = (1302, 877)
# The deletion's question, centred over the window: its red "Löschen".
QUESTION_DELETE = (711, 517)
# Qt's folder chooser, centred over the window: its list of folders.
CHOOSER_LIST = (490, 350, 520, 230)
# "Spracherkennung (Whisper)".
WHISPER_DOWNLOAD = (124, 347)
NOTICE_STRIP = (0, 820, 1400, 180)
# "Sonvale Server": the title of its first card.
SERVER_CARD_TITLE = (0, 100, 700, 120)
CLICK_TO_TAB_BOUND_S = 1.0
WHISPER_ROUTE = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin"


def get_folders():
    with urllib.request.urlopen("http://127.0.0.1:8182/api/folders", timeout=10) as r:
        return json.loads(r.read())


def windows_of(s, pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=s.env(), capture_output=True,
                         text=True)
    return out.stdout.split()


def wheel(s, button, clicks):
    s.xdo("mousemove", *map(str, PAGE_MIDDLE))
    for _ in range(clicks):
        s.xdo("click", str(button))
    time.sleep(0.8)


def screen_text(s, name):
    return s.text(s.shot(name))


def click_word(s, name, word, within=None):
    """Screenshot `name`, then a click on the middle of the first word
    tesseract reads as `word` (in the box `within`, x, y, w, h, when given);
    False when it is not on the screen."""
    shot = s.shot(name)
    for text, x, y, w, h in screen_words(shot):
        inside = within is None or (within[0] <= x < within[0] + within[2] and within[1] <= y < within[1] + within[3])
        if text == word and inside:
            s.click(x + w // 2, y + h // 2, pause=1.5)
            return True
    return False


def scenario(build, shots, where):
    check = Checks()
    print("network: %s" % where, flush=True)
    with ScreenSession(build, shots) as s:
        own_api = where != "the machine's own"
        # A share that answers until the walk stalls it.
        backing, share, stall = s.home / "nas-daten", s.home / "nas", s.home / "nas-stillstand"
        (backing / "Arztbriefe").mkdir(parents=True)
        s.spawn("stalling-share", [str(STALLING_SHARE), str(backing), str(share), str(stall)])
        wait_until(lambda: os.path.ismount(share), 30, "the stand-in share to be mounted")
        arzt = share / "Arztbriefe"
        # A Whisper model whose download breaks off half-way.
        model = b"lmgg" + bytes(2 * 1024 * 1024)
        s.extra_env["HF_ENDPOINT"] = s.start_fake_hub(
            {WHISPER_ROUTE: {"file": "large-v3.bin", "content_type": "application/octet-stream",
                             "truncate_after": 1024 * 1024}},
            {"large-v3.bin": model})
        s.write_app_file("settings.json", {"dexmora_doku_arzt": str(arzt)})
        try:
            s.start_app()
            s.sign_in(USER, PASSWORD)
            app = s.app_pid()
            time.sleep(2)

            # -- a second start: told, and gone, without a backend or a folder API of its own
            second = s.spawn("orvane-2", [str(s.bin / "orvane")])
            boxes = wait_until(lambda: windows_of(s, second.pid), 60, "the second start's message")
            time.sleep(1.0)
            text = screen_text(s, "01-second-start")
            check("läuft bereits" in text, "a second start says that Orvane already runs")
            check(len(windows_of(s, second.pid)) == 1, "the second start shows its message and no window of its own")
            check(not [p for p in s.descendants(second.pid) if "basion" in s.command_of(p)],
                  "the second start starts no backend")
            s.xdo("windowactivate", "--sync", boxes[0])
            s.key("Return", pause=1.0)
            try:
                status = second.wait(20)
            except subprocess.TimeoutExpired:
                status = None
            check(status == 0, "the second start ends with status 0 once its message is read (got %s)" % status)
            log2 = s.log("orvane-2")
            check("[API]" not in log2, "the second start starts no folder API (its log: %r)" % log2[-300:])
            check(s.alive(app), "the first copy runs on")

            # -- the export, through Qt's own save dialog: the proposed name and Enter
            s.click(*SETTINGS_TAB, pause=2.5)
            s.click(*PAGE_NETWORK, pause=1.5)
            wheel(s, 5, 40)
            check(click_word(s, "02-network-page-end", "exportieren"),
                  "\"Ordnerstruktur als .json exportieren\" is on the page")
            time.sleep(1.0)
            s.shot("02-export-dialog")
            s.key("Return", pause=1.5)
            exported = s.home / "Orvane_Ordnerstruktur" / "dexmora_ordner_sync.json"
            try:
                wait_until(exported.exists, 15, "the exported file")
            except TimeoutError:
                pass
            check(exported.exists(), "the export writes %s" % exported)
            notice = crop_text(s.shot("03-exported"), NOTICE_STRIP)
            check("exportiert" in notice, "the export says \"Pipeline-Ordner als .json erfolgreich exportiert!\" "
                                          "(read %r)" % notice)
            if exported.exists() and own_api:
                check(json.loads(exported.read_text()) == get_folders(), "the file holds the folder API's document")

            # -- a new document pipeline with a missing input folder, saved, deleted and saved again
            fax = s.home / "Praxis" / "Fax_Eingang"
            s.click(*PAGE_PIPELINES, pause=1.5)
            s.click(*ADD_PIPELINE, pause=1.5)  # the new card opens expanded, in view
            s.click(*FIFTH_INPUT, pause=0.5)
            s.type(str(fax), pause=1.0)
            s.click(*SAVE_ALL, pause=1.5)
            warned = crop_text(s.shot("04-missing-input-folder"), NOTICE_STRIP)
            check("Eingangsordner nicht gefunden" in warned and "Fax" in warned,
                  "the save names the missing input folder (read %r)" % warned)
            s.click(*FIFTH_DELETE, pause=1.5)
            s.shot("05-delete-question")
            s.click(*QUESTION_DELETE, pause=1.5)
            s.click(*SAVE_ALL, pause=2.5)
            stored = json.loads((s.home / "Documents/Orvane/settings.json").read_text())
            check(len(stored["konfigurationen"]) == 4, "the new pipeline is deleted (%d left)" % len(stored["konfigurationen"]))
            s.click(*PAGE_NETWORK, pause=1.5)
            wheel(s, 4, 40)
            shown = crop_text(s.shot("06-network-after-delete"), PERSONAL_FIELD, one_line=True)
            if own_api:
                served = get_folders()
                personal = served["doku"]["personal"]
                check("Fax_Eingang" not in json.dumps(served), "the folder API serves nothing of the deleted pipeline")
                check(Path(personal).name.replace("_", "") in shown.replace("_", "").replace(" ", ""),
                      "the folder API's \"personal\" (%s) is what \"Ordner: Personal\" shows (read %r)"
                      % (personal, shown))

            # -- a field on a share that has stopped answering: the window answers meanwhile
            stall.touch()
            s.click(*ARZT_PICK, pause=0)
            clicked = time.monotonic()
            s.click(*SERVER_TAB, pause=0)
            # Screenshots in a quick burst, read afterwards: reading one takes
            # longer than the bound itself.
            burst = []
            while time.monotonic() - clicked < 3:
                taken = time.monotonic() - clicked
                burst.append((taken, s.shot("07-burst-%02d" % len(burst))))
            seen = None
            for taken, shot in burst:
                if seen is None and "Server-Steuerung" in crop_text(shot, SERVER_CARD_TITLE):
                    seen = taken
                    shot.rename(shot.with_name("07-other-tab-while-stalled.png"))
                else:
                    shot.unlink()
            check(seen is not None and seen <= CLICK_TO_TAB_BOUND_S,
                  "with the share stalled the tab \"Sonvale Server\" shows within %.1f s of the click (took %s)"
                  % (CLICK_TO_TAB_BOUND_S, "%.2f s" % seen if seen is not None else "longer than 3 s"))
            # Back on the page, the chooser opens where the share does not stall it: the base folder.
            s.click(*SETTINGS_TAB, pause=1.5)
            s.click(*ARZT_PICK, pause=0)
            chooser = None
            try:
                chooser = wait_until(
                    lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Ordner auswählen"],
                                           env=s.env(), capture_output=True, text=True).stdout.split(),
                    30, "the folder chooser")
            except TimeoutError:
                pass
            check(bool(chooser), "the chooser opens although the field's share does not answer")
            if chooser:
                time.sleep(1.0)
                listed = crop_text(s.shot("08-chooser-in-base-folder"), CHOOSER_LIST)
                check("Doku_Personal" in listed and "Callisk_Eingang" in listed,
                      "the chooser opens in the base folder (its list reads %r)" % listed)
                s.key("Escape", pause=1.0)
            stall.unlink()

            # -- a Whisper download that breaks off
            s.click(*PAGE_WHISPER, pause=1.5)
            s.click(*WHISPER_DOWNLOAD, pause=1.0)
            try:
                said = wait_until(lambda: (lambda t: t if "Whisper-Download" in t else None)(
                    screen_text(s, "09-whisper-broken-off")), 60, "the download's error")
            except TimeoutError:
                said = screen_text(s, "09-whisper-broken-off")
            check("unvollständig" in said, "the broken-off download says \"unvollständig\"")
            check("nicht erreichbar" not in said, "it does not blame an unreachable server")
            check("Whisper-Download: Whisper-Download" not in said, "its prefix is said once")

            log = s.log("orvane")
            check("UNCAUGHT ERROR" not in log, "no UNCAUGHT ERROR in the log")
        finally:
            # The share answers again before anything ends, so no call stays
            # stuck in it; the session then ends the stand-in, which unmounts.
            stall.unlink(missing_ok=True)
    if os.path.ismount(share):
        subprocess.run(["fusermount3", "-u", "-z", str(share)], capture_output=True)
    return check.exit_code()


def main(build, shots):
    return in_own_network(__file__, build, shots, scenario)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
