"""Runs the built `orvane` on a virtual X display and drives it like a user.

A session gets its own Xvfb display, openbox as window manager and a fresh
temporary HOME (with XDG folders inside it), starts stand-ins on free
loopback ports, starts the app, and offers xdotool's clicks and keys plus
screenshots. Everything it started is ended by its process id.

    with ScreenSession(build_dir) as s:
        s.start_app()
        s.sign_in("anna", "sicheres-passwort")
        s.shot("main")
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path


NAMESPACE_FLAG = "ORVANE_SCREEN_NETNS"
# The namespace could not be set up: the parent runs on the machine's network.
NO_NAMESPACE = 77
LOOPBACK_ONLY = (["ip", "link", "set", "lo", "up"],)


def in_own_network(script, build, shots, scenario, steps=LOOPBACK_ONLY):
    """Runs scenario(build, shots, where) in a network namespace of its own
    when `unshare --net` allows (as root, or through a user namespace): the
    script starts itself again inside it, sets it up with `steps` and walks
    there, so fixed ports such as the folder API's 8182 are the walk's alone.
    Otherwise it walks on the machine's own network."""
    if os.environ.get(NAMESPACE_FLAG):
        for step in steps:
            if subprocess.run(step, capture_output=True).returncode != 0:
                print("cannot set up the test network: " + " ".join(step), flush=True)
                return NO_NAMESPACE
        return scenario(build, shots, "a network namespace of the test's own")
    argv = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    if shutil.which("unshare") and shutil.which("ip") and subprocess.run(argv + ["true"], capture_output=True).returncode == 0:
        env = dict(os.environ)
        env[NAMESPACE_FLAG] = "1"
        status = subprocess.run(argv + [sys.executable, str(Path(script).resolve()), build, shots], env=env).returncode
        if status != NO_NAMESPACE:
            return status
    print("no network namespace: the walk runs on the machine's own network", flush=True)
    return scenario(build, shots, "the machine's own")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fake_request(port, method, path, body=None):
    """A JSON request to a loopback stand-in; its JSON answer (None if empty)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def stored_key(path, key):
    """One key of a JSON file the app saved, or None while it is missing or half written."""
    try:
        return json.loads(Path(path).read_text()).get(key)
    except (OSError, ValueError):
        return None


def crop_text(shot, box, scale=2, negate=False, gray=False, one_line=False):
    """What tesseract reads in one box (x, y, w, h) of a screenshot, cut out
    and enlarged first: small text, and light text on dark (`negate`), are
    missed on the whole screen."""
    x, y, w, h = box
    part = Path(str(shot) + ".crop.png")
    subprocess.run(["convert", str(shot), "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                    *(["-colorspace", "Gray"] if gray else []), *(["-negate"] if negate else []),
                    "-resize", "%d%%" % (scale * 100), str(part)], check=True, capture_output=True)
    out = subprocess.run(["tesseract", str(part), "-", "-l", "deu+eng", *(["--psm", "7"] if one_line else [])],
                         capture_output=True, text=True, check=True).stdout
    part.unlink(missing_ok=True)
    return " ".join(out.split())


def screen_words(image, scale=1):
    """Every word tesseract reads on an image, with its box (text, left, top,
    width, height), divided by `scale` for an image enlarged that much."""
    out = subprocess.run(["tesseract", str(image), "-", "-l", "deu+eng", "tsv"], capture_output=True, text=True,
                         check=True).stdout
    found = []
    for row in out.splitlines()[1:]:
        cols = row.split("\t")
        if len(cols) == 12 and cols[11].strip():
            found.append((cols[11].strip(), *(int(cols[i]) // scale for i in (6, 7, 8, 9))))
    return found


def words_in(shot, box=None, scale=2):
    """Every word tesseract reads in a box (x, y, w, h) of a screenshot, or
    in all of it, with its box in screen pixels; read from a copy enlarged
    `scale` times, since small grey captions escape tesseract at 1:1."""
    x, y = (box[0], box[1]) if box else (0, 0)
    part = Path(str(shot) + ".words.png")
    crop = ["-crop", "%dx%d+%d+%d" % (box[2], box[3], box[0], box[1]), "+repage"] if box else []
    subprocess.run(["convert", str(shot), *crop, "-resize", "%d%%" % (scale * 100), str(part)], check=True,
                   capture_output=True)
    found = [(t, x + wx, y + wy, ww, wh) for t, wx, wy, ww, wh in screen_words(part, scale)]
    part.unlink(missing_ok=True)
    return found


# The voice-bot tab's header (title, what to do or why it failed, badge) and
# its download banner right of the page tabs, both in small print.
VOICE_BOT_HEADER = (0, 95, 1400, 40)
VOICE_BOT_BANNER = (770, 130, 630, 34)


class Checks:
    """The steps of one walk: each printed as it is checked, the failed ones
    counted for the walk's exit code."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)

    def exit_code(self):
        if self.failures:
            print("%d step(s) failed" % len(self.failures))
            return 1
        return 0


def wait_until(check, timeout, what, pause=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(pause)
    raise TimeoutError("gave up waiting for " + what)


class ScreenSession:
    WIDTH, HEIGHT = 1400, 1000

    def __init__(self, build_dir, shots_dir, keep_home=False):
        self.build = Path(build_dir).resolve()
        self.bin = self.build / "bin"
        self.shots = Path(shots_dir)
        self.shots.mkdir(parents=True, exist_ok=True)
        self.keep_home = keep_home
        self.home = Path(tempfile.mkdtemp(prefix="orvane-screen-"))
        self.children = []  # (name, Popen), ended in reverse order
        self.display = None
        self.window = None
        self.extra_env = {}
        self.nowhere = "http://127.0.0.1:%d" % free_port()

    # ---- lifecycle -----------------------------------------------------
    def __enter__(self):
        self._start_display()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for name, proc in reversed(self.children):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        self.children.clear()
        if not self.keep_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def env(self):
        e = dict(os.environ)
        e.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.home / "runtime"),
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": "xcb",
            "NO_PROXY": "127.0.0.1,localhost",
            "no_proxy": "127.0.0.1,localhost",
            # Whatever would leave the machine (the update check) meets a
            # closed loopback port instead.
            "https_proxy": self.nowhere,
            "http_proxy": self.nowhere,
            "HTTPS_PROXY": self.nowhere,
            "HTTP_PROXY": self.nowhere,
        })
        e.pop("DBUS_SESSION_BUS_ADDRESS", None)
        e.update(self.extra_env)
        return e

    def spawn(self, name, argv, **kw):
        log = open(self.home / (name + ".log"), "wb")
        proc = subprocess.Popen(argv, env=self.env(), stdout=log, stderr=subprocess.STDOUT,
                                cwd=str(self.home), **kw)
        self.children.append((name, proc))
        return proc

    def _start_display(self):
        for d in ("runtime", ".config", ".local/share", ".cache", "Documents/Orvane"):
            (self.home / d).mkdir(parents=True, exist_ok=True)
        os.chmod(self.home / "runtime", 0o700)
        # Xvfb picks a free display number itself and names it on a pipe, so
        # sessions started at the same moment never share a display.
        read_end, write_end = os.pipe()
        log = open(self.home / "xvfb.log", "wb")
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "%dx%dx24" % (self.WIDTH, self.HEIGHT), "-nolisten", "tcp"],
                                stdout=log, stderr=subprocess.STDOUT, cwd=str(self.home), pass_fds=(write_end,))
        self.children.append(("xvfb", proc))
        os.close(write_end)
        number = b""
        end = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                raise TimeoutError("gave up waiting for Xvfb")
            number += chunk
        os.close(read_end)
        self.display = ":%d" % int(number)
        self.spawn("openbox", ["openbox"])
        time.sleep(1.0)

    # ---- stand-ins and the app -----------------------------------------
    def start_fake_voicebot(self, *extra):
        port = free_port()
        self.spawn("fake-voicebot", [str(self.bin / "fake-voicebot"), "--port", str(port), *extra])
        wait_until(lambda: self._answers(port), 30, "fake-voicebot")
        return port

    def start_fake_llm(self, routes):
        script = self.home / "fake-llm-script.json"
        script.write_text(json.dumps({"routes": routes}))
        port_file = self.home / "fake-llm.port"
        self.spawn("fake-llm", [str(self.bin / "fake-llm"), "--port-file", str(port_file), "--script", str(script)])
        return int(wait_until(lambda: port_file.exists() and port_file.read_text().strip(), 30, "fake-llm"))

    def start_fake_hub(self, routes, files=None):
        """fake-hub on a free loopback port: `routes` is its script's routes,
        `files` (name -> bytes) lie in its root; answers its address."""
        script = self.home / "fake-hub-script.json"
        script.write_text(json.dumps({"routes": routes}))
        root = self.home / "hub-root"
        root.mkdir(exist_ok=True)
        for name, content in (files or {}).items():
            (root / name).write_bytes(content)
        port_file = self.home / "fake-hub.port"
        self.spawn("fake-hub", [str(self.bin / "fake-hub"), "--root", str(root), "--port-file", str(port_file),
                                "--script", str(script), "--record", str(self.home / "fake-hub-requests.jsonl")])
        port = int(wait_until(lambda: port_file.exists() and port_file.read_text().strip(), 30, "fake-hub"))
        return "http://127.0.0.1:%d" % port

    @staticmethod
    def _answers(port):
        try:
            with socket.create_connection(("127.0.0.1", port), 0.5):
                return True
        except OSError:
            return False

    def use_own_backend(self):
        """Lets the app start the tree's real `basion` itself, on a free port,
        with fake-whisper-server as its whisper program and a small model file
        in the folders the app's settings name by default, and every outside
        address of the backend on a closed loopback port."""
        backend = self.home / ".local/share/Orvane/backend"
        (backend / "bin").mkdir(parents=True, exist_ok=True)
        (backend / "models").mkdir(parents=True, exist_ok=True)
        whisper = backend / "bin" / "whisper-server"
        shutil.copy(self.bin / "fake-whisper-server", whisper)
        os.chmod(whisper, 0o755)
        (backend / "models" / "ggml-large-v3.bin").write_bytes(b"fake whisper model")
        self.extra_env.update({"WHISPER_RELEASE_API_URL": self.nowhere, "HF_ENDPOINT": self.nowhere})
        port = free_port()
        self.write_app_file("server-config.json", {"host": "127.0.0.1", "port": port, "internalPort": free_port()})
        return port

    def app_pid(self):
        return next(p.pid for name, p in self.children if name == "orvane")

    def descendants(self, pid):
        """Process ids below `pid` (children, their children, ...), read from /proc."""
        parents = {}
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            parents.setdefault(int(fields[1]), []).append(int(entry.name))
        out, todo = [], [pid]
        while todo:
            for child in parents.get(todo.pop(), []):
                out.append(child)
                todo.append(child)
        return out

    @staticmethod
    def alive(pid):
        """True while the process exists and is no zombie."""
        try:
            stat = Path("/proc/%d/stat" % pid).read_text()
        except OSError:
            return False
        return stat[stat.rindex(")") + 2] != "Z"

    @staticmethod
    def command_of(pid):
        try:
            return Path("/proc/%d/cmdline" % pid).read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            return ""

    def write_app_file(self, name, content):
        path = self.home / "Documents" / "Orvane" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(content, ensure_ascii=False, indent=2))

    def start_app(self, timeout=90):
        self.spawn("orvane", [str(self.bin / "orvane")])
        self.window = wait_until(self._find_window, timeout, "the window of orvane", 0.5)
        self.xdo("windowmove", self.window, "0", "0")
        self.xdo("windowsize", self.window, str(self.WIDTH), str(self.HEIGHT))
        time.sleep(1.5)

    def _find_window(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Orvane"], env=self.env(),
                             capture_output=True, text=True)
        ids = out.stdout.split()
        return ids[0] if ids else None

    # ---- driving -------------------------------------------------------
    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env(), check=True, capture_output=True)

    def click(self, x, y, pause=0.8):
        """Clicks at (x, y) of the screen, as a screenshot shows it."""
        self.xdo("mousemove", str(x), str(y))
        self.xdo("click", "1")
        time.sleep(pause)

    def type(self, text, pause=0.3):
        self.xdo("type", "--delay", "30", text)
        time.sleep(pause)

    def key(self, *keys, pause=0.4):
        self.xdo("key", *keys)
        time.sleep(pause)

    def replace_field(self, x, y, text):
        """Clicks a text field, selects all of it and types `text` instead."""
        self.click(x, y, 0.3)
        self.key("ctrl+a")
        self.key("BackSpace")
        self.type(text)

    def type_interval(self, start, end):
        """Types a start and an end ("0900", "1330") into the interval
        dialog's focused start field and the end field after it."""
        self.key("ctrl+a")
        self.type(start)
        self.key("Tab")
        self.key("ctrl+a")
        self.type(end)

    def close_window(self, timeout=30):
        """Closes the app's window as a user does (Alt+F4) and answers the
        app's exit status, or None when it did not end within `timeout`."""
        self.xdo("windowactivate", "--sync", self.window)
        self.key("alt+F4", pause=0)
        proc = next(p for name, p in self.children if name == "orvane")
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def shot(self, name):
        path = self.shots / (name + ".png")
        subprocess.run(["import", "-window", "root", str(path)], env=self.env(), check=True, capture_output=True)
        return path

    # ---- reading the screen (tesseract) -------------------------------
    def text(self, path):
        """All text tesseract reads on a screenshot, as one line."""
        out = subprocess.run(["tesseract", str(path), "-", "-l", "deu+eng"], capture_output=True, text=True,
                             check=True).stdout
        return " ".join(out.split())

    def create_account(self, user, password):
        """Creates the one local account on the first start (the form has the
        focus on its first field) and waits for the sign-in form, which keeps
        the name and puts the focus on the password. Each step waits until the
        screen shows the next form, since hashing the password can take
        seconds on a busy machine."""
        self.type(user)
        self.key("Tab")
        self.type(password)
        self.key("Tab")
        self.type(password)
        self.key("Return", pause=2.0)
        self._wait_for_text(lambda t: "Anmelden" in t and "anlegen" not in t, "the sign-in form")

    def sign_in(self, user, password):
        """Creates the account, then signs in with it."""
        self.create_account(user, password)
        self.type(password)
        self.key("Return", pause=2.0)
        self._wait_for_text(lambda t: "Steuerung" in t, "the main screen")
        time.sleep(1.0)

    def _wait_for_text(self, seen, what, timeout=90):
        wait_until(lambda: seen(self.text(self.shot("_sign-in"))), timeout, what, 0.5)
        (self.shots / "_sign-in.png").unlink(missing_ok=True)

    def log(self, name):
        return (self.home / (name + ".log")).read_text(errors="replace")
