#!/usr/bin/env python3
"""Patient documents in temporary folders, and one copy of the app per user,
on the real `orvane` under Xvfb with the real ocrmypdf:

  - while a scanned PDF is being OCR'd, every temporary copy of it (the OCR
    output and ocrmypdf's own page images) lies in the app's private folder
    and is readable by nobody else; the system's temporary folder holds none;
  - closing the window during the OCR ends the OCR programs with the app and
    leaves no copy in any temporary folder;
  - what an earlier run left in the private folder is removed at the next
    start, which also makes the folder owner-only again;
  - a copy of the app that was killed leaves no lock behind: the next start
    is the one copy and shows the sign-in.

    patient_copies.py BUILD_DIR SHOTS_DIR

Screenshots go to SHOTS_DIR; the script ends with status 1 when a check
fails. The walk runs in a network namespace of its own where it can.
"""
import json
import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, in_own_network, wait_until  # noqa: E402

USER, PASSWORD = "anna", "sicheres-passwort"
PAGES = 12
DOCUMENT = "Scan_20260109_1400"
# Programs of the OCR that must end with the app.
OCR_PROGRAMS = ("ocrmypdf", "tesseract", "gs", "pngquant", "unpaper")


def scanned_pdf(target, pages, scratch):
    """A scan as a practice's scanner makes one: page images only, no text."""
    images = []
    for i in range(pages):
        image = scratch / ("seite-%02d.png" % i)
        subprocess.run(["convert", "-size", "1654x2339", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "36",
                        "-fill", "black", "-annotate", "+150+300",
                        "Befund Seite %d\nPatient Max Mustermann\nKardiologische Untersuchung\n"
                        "Belastungs-EKG ohne pathologischen Befund" % (i + 1), str(image)],
                       check=True, capture_output=True)
        images.append(str(image))
    # img2pdf (an ocrmypdf dependency) in the system's Python; ImageMagick may not write PDF.
    subprocess.run(["/usr/bin/python3", "-c",
                    "import img2pdf, sys; open(sys.argv[1], 'wb').write(img2pdf.convert(sys.argv[2:]))",
                    str(target)] + images, check=True)
    for image in images:
        os.unlink(image)


def entries(folder):
    """Every file and folder below `folder`, with its permission bits; links
    (ocrmypdf links the input into its work folder) carry no permissions of
    their own and are left out."""
    found = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = Path(root) / name
            try:
                mode = os.lstat(path).st_mode
            except OSError:
                continue  # gone meanwhile: the program moves on
            if not stat.S_ISLNK(mode):
                found.append((path, stat.S_IMODE(mode)))
    return found


def mode_of(path):
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        return None


def document_copies(folder):
    """What below `folder` holds the document: its name, or ocrmypdf's work."""
    return [str(p) for p, _ in entries(folder) if DOCUMENT in p.name or "ocrmypdf" in str(p)]


def ocr_processes(s, pids):
    # ocrmypdf is a Python script: its program is the interpreter, its name
    # the first argument.
    def names(p):
        return [os.path.basename(word) for word in s.command_of(p).split(" ")[:2]]
    return [p for p in pids if s.alive(p) and any(name in word for word in names(p) for name in OCR_PROGRAMS)]


def window_of(s, proc):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)], env=s.env(),
                         capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[0] if ids else None


def scenario(build, shots, where):
    check = Checks()
    print("network: %s" % where, flush=True)
    with ScreenSession(build, shots) as s:
        s.use_own_backend()
        inbox, done = s.home / "Praxis" / "Eingang", s.home / "Praxis" / "Ablage"
        inbox.mkdir(parents=True)
        done.mkdir(parents=True)
        system_tmp = s.home / "system-tmp"
        system_tmp.mkdir()
        private = s.home / ".cache" / "Orvane" / "temp"
        # The system's temporary folder of this walk, and one OCR thread, so
        # that the OCR is still at work when the window closes.
        s.extra_env.update({"TMPDIR": str(system_tmp), "OMP_THREAD_LIMIT": "1"})
        s.write_app_file("settings.json", {
            "max_parallel_workers": 1,
            "ollama_host": s.nowhere,
            "konfigurationen": [{"name": "Scans", "modus": "Dokuorganizer", "pfad": str(inbox), "ziel_pfad": str(done),
                                 "anweisung": "Benenne das Dokument."}]})
        staged = s.home / (DOCUMENT + ".pdf")
        scanned_pdf(staged, PAGES, s.home)
        os.rename(staged, inbox / staged.name)

        # -- the OCR at work: its copies are the app's alone
        s.start_app()
        s.sign_in(USER, PASSWORD)
        app = s.app_pid()
        wait_until(lambda: "[1/4 OCR START]" in s.log("orvane"), 120, "the OCR to start")
        # ocrmypdf's work, wherever it appears: on a busy machine the
        # interpreter takes its time before it writes anything.
        def ocr_work_seen():
            return any("ocrmypdf" in str(p) for p, _ in entries(private)) or document_copies(system_tmp)
        try:
            wait_until(ocr_work_seen, 180, "ocrmypdf's work in a temporary folder", pause=0.1)
        except TimeoutError:
            pass
        during = entries(private)
        s.shot("01-ocr-at-work")
        print("     during the OCR the private folder holds %d entries" % len(during))
        check(any("ocrmypdf" in str(p) for p, _ in during), "ocrmypdf keeps its page images in the app's private folder")
        check(mode_of(private) == 0o700, "the private folder has mode 0700")
        shared = [(str(p), oct(m)) for p, m in during if m & 0o077]
        check(not shared, "no temporary copy is readable by others while it exists (%s)" % shared[:3])
        check(not document_copies(system_tmp), "the system's temporary folder holds nothing of the document (%s)"
              % document_copies(system_tmp)[:3])
        # Between two pages no helper of ocrmypdf may run for a moment.
        try:
            wait_until(lambda: ocr_processes(s, s.descendants(app)), 10, "an OCR program at work", pause=0.1)
        except TimeoutError:
            pass
        family = s.descendants(app)
        running = ocr_processes(s, family)
        check(bool(running), "the OCR still runs when the window closes (%d programs)" % len(running))

        # -- closing the window during the OCR
        status = s.close_window()
        check(status == 0, "closing the window ends orvane with status 0 (got %s)" % status)
        try:
            wait_until(lambda: not ocr_processes(s, family), 10, "the OCR programs to end")
        except TimeoutError:
            pass
        left = [s.command_of(p)[:60] for p in ocr_processes(s, family)]
        check(not left, "the OCR programs end with the app (%s)" % left)
        time.sleep(1.0)  # whatever a program might still have written
        check(not entries(private), "no temporary copy is left in the private folder (%s)"
              % [str(p) for p, _ in entries(private)][:3])
        check(not document_copies(system_tmp), "none in the system's temporary folder either")
        check((inbox / (DOCUMENT + ".pdf")).exists(), "the document itself waits in its input folder")

        # -- leftovers of an earlier run go at the next start; the folder is owner-only again
        (inbox / (DOCUMENT + ".pdf")).rename(s.home / (DOCUMENT + ".pdf"))
        private.mkdir(parents=True, exist_ok=True)
        leftover = private / ("1736431200000000_%s_ocr_temp.pdf" % DOCUMENT)
        leftover.write_bytes(b"%PDF-1.4 Befund")
        os.chmod(leftover, 0o644)
        os.chmod(private, 0o755)
        second = s.spawn("orvane-2", [str(s.bin / "orvane")])
        wait_until(lambda: window_of(s, second), 90, "the second run's window", 0.5)
        try:
            wait_until(lambda: "zurückgelassene temporäre Datei" in s.log("orvane-2"), 30, "the clearing at the start")
        except TimeoutError:
            pass
        check(not leftover.exists(), "the leftover copy is removed at the start")
        check(mode_of(private) == 0o700, "the private folder is owner-only again")

        # -- a killed copy leaves no lock behind
        os.kill(second.pid, signal.SIGKILL)
        second.wait(10)
        third = s.spawn("orvane-3", [str(s.bin / "orvane")])
        wait_until(lambda: window_of(s, third), 90, "the third run's window", 0.5)
        time.sleep(2.0)
        shot = s.shot("02-start-after-a-killed-copy")
        text = s.text(shot)
        check("läuft bereits" not in s.log("orvane-3") and "Anmelden" in text,
              "after a killed copy the next start is the one copy and shows the sign-in")
        for name in ("orvane", "orvane-2", "orvane-3"):
            check("UNCAUGHT ERROR" not in s.log(name), "no UNCAUGHT ERROR in the log of %s" % name)
        json.loads((s.home / "Documents/Orvane/settings.json").read_text())  # still a whole file
    return check.exit_code()


def main(build, shots):
    return in_own_network(__file__, build, shots, scenario)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
