#!/usr/bin/env python3
"""What staff need to read, on the real `orvane` under Xvfb: the folder-API
box of "Netzwerk & Sync" lists every address of the machine (the
placeholder only when it has none), and at the window's least size the two
cards of "Sonvale Server" stand one below the other with nothing cut.

    staff_reading.py BUILD_DIR SHOTS_DIR

Where it can, the script runs itself in a network namespace of its own
(`unshare --net`, as root or through a user namespace) with loopback and a
veth pair holding 10.213.0.5/24 and fd00:213::5/64, so the addresses are
known; otherwise it runs on the machine's own network. Either way the
addresses expected are those `ip -o addr` lists, loopback and link-local
ones left out. The app starts the tree's own `basion` (fake-whisper-server
as its whisper program). Screenshots go to SHOTS_DIR; the script ends with
status 1 when a check fails. Coordinates are those of the 1400x1000 screen
the session makes.
"""
import ipaddress
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from orvane_screen import Checks, ScreenSession, in_own_network, screen_words  # noqa: E402

SETTINGS_TAB, SERVER_TAB = (235, 82), (366, 82)
PAGE_MIDDLE = (700, 600)
LEAST = (800, 560)
NAMESPACE_STEPS = [
    ["ip", "link", "set", "lo", "up"],
    ["ip", "link", "add", "orv0", "type", "veth", "peer", "name", "orv1"],
    ["ip", "addr", "add", "10.213.0.5/24", "dev", "orv0"],
    ["ip", "-6", "addr", "add", "fd00:213::5/64", "dev", "orv0", "nodad"],
    ["ip", "link", "set", "orv0", "up"],
    ["ip", "link", "set", "orv1", "up"],
]


def machine_addresses():
    """The addresses `ip -o addr` lists, loopback and link-local left out."""
    out = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4 or fields[2] not in ("inet", "inet6"):
            continue
        ip = ipaddress.ip_address(fields[3].split("/")[0])
        if not (ip.is_loopback or ip.is_link_local):
            found.append(str(ip))
    return found


def in_url(address):
    return "[%s]" % address if ":" in address else address


def flat(text):
    """Text in the form both sides of a comparison take: without blanks
    (tesseract may read a gap into a URL), round brackets made square, and
    the letters it reads for the dotted zero of the fixed-width font made
    zeros."""
    return "".join(text.split()).translate(str.maketrans("()eoO®", "[]0000"))


def window_size(s):
    out = subprocess.run(["xdotool", "getwindowgeometry", s.window], env=s.env(), capture_output=True, text=True,
                         check=True).stdout
    w, h = out.split("Geometry:")[1].split()[0].split("x")
    return int(w), int(h)


def readable(s, shot):
    """The window's part of a screenshot at twice its size, sharpened,
    which tesseract reads far better than small text on a mostly black screen."""
    w, h = window_size(s)
    out = s.home / (shot.stem + "-ocr.png")
    # The window sits at the top left; its frame adds a title bar above the content.
    subprocess.run(["convert", str(shot), "-crop", "%dx%d+0+0" % (w, h + 40), "+repage", "-resize", "200%",
                    "-sharpen", "0x1", str(out)], check=True, capture_output=True)
    return out


def first_word(found, part):
    return next((w for w in found if part in w[0]), None)


def wheel_down(s, x, y, clicks):
    s.xdo("mousemove", str(x), str(y))
    for _ in range(clicks):
        s.xdo("click", "5")
    time.sleep(1.0)


def scenario(build, shots, where):
    check = Checks()
    expected = machine_addresses()
    print("network: %s; addresses: %s" % (where, ", ".join(expected) or "none"), flush=True)

    with ScreenSession(build, shots) as s:
        s.use_own_backend()
        s.start_app()
        s.sign_in("anna", "sicheres-passwort")

        # -- the folder-API box, at the end of the page the settings tab opens with
        s.click(*SETTINGS_TAB, pause=2.5)
        wheel_down(s, *PAGE_MIDDLE, 40)
        text = s.text(readable(s, s.shot("01-folder-api-box")))
        check("REST-API" in text, "the folder-API box is on the screen")
        if expected:
            for address in expected:
                line = "http://%s:8182/api/folders" % in_url(address)
                check(flat(line) in flat(text), "the folder-API box lists %s" % line)
            check("IP-Dieses-Rechners" not in text, "the folder-API box shows no placeholder beside the addresses")
        else:
            check(flat("IP-Dieses-Rechners") in flat(text), "without an address the folder-API box shows the placeholder")

        # -- "Sonvale Server" at the window's least size
        s.xdo("windowsize", s.window, str(LEAST[0] - 200), str(LEAST[1] - 200))
        time.sleep(1.5)
        size = window_size(s)
        check(size == LEAST, "the window stops at its least size %dx%d (got %dx%d)" % (LEAST + size))
        s.click(*SERVER_TAB, pause=2.5)
        top = screen_words(readable(s, s.shot("02-server-tab-least-size")), scale=2)
        control = first_word(top, "Server-Steuerung")
        check(control is not None, "the card \"Server-Steuerung\" is on the screen")
        for word in ("Speichern", "stoppen", "Diagnose"):
            seen = first_word(top, word)
            check(seen is not None and seen[1] + seen[3] <= size[0], "\"%s\" is shown whole inside the window" % word)
        beside = first_word(top, "Erreichbarkeit")
        check(beside is None or (control is not None and beside[2] > control[2] + 200),
              "\"Erreichbarkeit\" is not beside \"Server-Steuerung\" but below it")
        # Scrolled down, the second card shows whole.
        wheel_down(s, size[0] // 2, size[1] // 2, 4)
        lower_image = readable(s, s.shot("03-server-tab-least-size-scrolled"))
        lower = screen_words(lower_image, scale=2)
        reach = first_word(lower, "Erreichbarkeit")
        check(reach is not None, "the card \"Erreichbarkeit\" is on the screen after scrolling")
        if control and reach:
            check(abs(reach[1] - control[1]) <= 6,
                  "both cards begin at the same left edge (%d and %d)" % (control[1], reach[1]))
        lower_text = flat(s.text(lower_image))
        check(flat("eintragen") in lower_text, "the card's sentence is shown to its end")
        copy = first_word(lower, "Kopieren")
        check(copy is not None and copy[1] + copy[3] <= size[0], "the log card's \"Kopieren\" is shown whole")
        for address in ["127.0.0.1"] + expected:
            url = "http://%s:" % in_url(address)
            check(flat(url) in lower_text, "\"Erreichbarkeit\" lists " + url)
    return check.exit_code()


def main(build, shots):
    return in_own_network(__file__, build, shots, scenario, NAMESPACE_STEPS)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
