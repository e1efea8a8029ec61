#!/usr/bin/python3
"""A small host of quillon-helper, standard library only.

Starts a recording, shows the levels of the microphone and of the system audio live as a
terminal meter, pauses and resumes on keys, stops on Enter and prints the result.

    python3 examples/host.py [--helper PATH] [--out FILE.wav] [RECORD OPTION ...]

Keys: p pause, r resume (space toggles), Enter (or q) stop. Ctrl-C stops too. Pause and
resume before the recording has started are ignored, with a word on screen.
The line "result: {...}" after the stop is the helper's result event as it was written.
"""

import argparse
import json
import os
import queue
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import tty

METER_FLOOR_DB = -60.0  # the left end of a bar; the helper reports down to -120
STOP_TIMEOUT_S = 30.0  # a stop finishes the WAV (and the MP4) well within this


def find_helper():
    """The installed helper, else one on PATH, else the build tree's."""
    here = os.path.dirname(os.path.abspath(__file__))
    for candidate in ("/usr/libexec/quillon-helper/quillon-helper",
                      "/usr/local/libexec/quillon-helper/quillon-helper",
                      shutil.which("quillon-helper"),
                      os.path.join(here, "..", "build", "normal", "src", "helper",
                                   "quillon-helper")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def pump(stream, events, kind):
    """Hands every line of `stream` to the main loop; None marks its end."""
    for raw in stream:
        events.put((kind, raw.decode("utf-8", "replace").rstrip("\n")))
    events.put((kind, None))


def bar(level_db, width):
    fill = (max(METER_FLOOR_DB, min(0.0, level_db)) - METER_FLOOR_DB) / -METER_FLOOR_DB
    filled = int(round(fill * width))
    return "#" * filled + "-" * (width - filled)


class Screen:
    """The status line and the two meter lines, redrawn in place."""

    def __init__(self, out):
        self.out = out
        self.drawn = 0
        self.status = "starting"
        self.levels = None
        self.note = ""
        self.diagnostic = ""

    def draw(self):
        columns = shutil.get_terminal_size((80, 24)).columns
        width = max(10, min(60, columns - 28))
        lines = ["state: %s%s" % (self.status, "  (%s)" % self.note if self.note else "")]
        if self.levels is not None:
            for name in ("mic", "system"):
                level = self.levels[name]
                lines.append("%-6s [%s] %6.1f dBFS" % (name, bar(level, width), level))
        lines.append("helper: " + self.diagnostic if self.diagnostic else "")
        # A line wider than the terminal would wrap, and the redraw would climb too little.
        lines = [line[:columns - 1] for line in lines]
        # Back to the first line drawn, then each line cleared and written again.
        text = "\x1b[%dA" % self.drawn if self.drawn else ""
        text += "".join("\r\x1b[K%s\n" % line for line in lines)
        self.out.write(text)
        self.out.flush()
        self.drawn = len(lines)


def main():
    parser = argparse.ArgumentParser(description="Record with quillon-helper, with a meter.")
    parser.add_argument("--helper", default=None, help="path of quillon-helper")
    parser.add_argument("--out", default="recording.wav", help="the WAV file to write")
    args, record_options = parser.parse_known_args()
    helper = args.helper or find_helper()
    if not helper:
        sys.exit("host.py: quillon-helper not found; give --helper PATH")

    keys = sys.stdin.fileno()
    saved = None
    if os.isatty(keys):
        # Before the helper starts, so that keys pressed while it starts are not echoed: each is
        # answered on screen (pause and resume before "recording" are ignored with a word).
        saved = termios.tcgetattr(keys)
        tty.setcbreak(keys)  # keys one at a time, no echo; output stays as it is

    command = [helper, "record", "--out", args.out] + record_options
    # A session of its own: Ctrl-C reaches only this host, which then stops the recording the
    # way a host should, and the helper still writes its result.
    try:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
    except OSError:
        if saved is not None:
            termios.tcsetattr(keys, termios.TCSADRAIN, saved)
        raise
    events = queue.Queue()
    for stream, kind in ((child.stdout, "out"), (child.stderr, "err")):
        threading.Thread(target=pump, args=(stream, events, kind), daemon=True).start()

    def send(cmd):
        try:
            child.stdin.write((json.dumps({"cmd": cmd}) + "\n").encode())
            child.stdin.flush()
        except BrokenPipeError:
            pass  # the helper has ended; its last lines say why

    stop_asked = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop_asked.set())
    signal.signal(signal.SIGTERM, lambda *_: stop_asked.set())

    screen = Screen(sys.stdout)
    print("recording to %s  [p] pause  [r] resume  [Enter] stop" % os.path.abspath(args.out))
    screen.draw()
    result = None
    result_line = None
    diagnostics = []
    paused = False
    recording = False  # "recording" came: pause and resume mean something from then on
    stopping = False
    stop_sent = 0.0
    keys_open = True
    stdout_open = True
    try:
        while stdout_open:
            if stop_asked.is_set() and not stopping:
                send("stop")
                stopping = True
                stop_sent = time.monotonic()
            if stopping and time.monotonic() - stop_sent > STOP_TIMEOUT_S:
                child.kill()  # never reached with a working helper; a host must not hang
                stopping = False
                stop_asked.clear()
                screen.note = "no result %d s after the stop: killed" % STOP_TIMEOUT_S
                keys_open = False
            if keys_open and not stopping:
                ready, _, _ = select.select([keys], [], [], 0.05)
                if ready:
                    data = os.read(keys, 64)
                    if not data:
                        keys_open = False  # input closed: stop, as at the end of a pipe
                        stop_asked.set()
                    for key in data.decode("utf-8", "replace"):
                        if key in "\r\nq":
                            stop_asked.set()
                        elif key in "pr " and not recording:
                            # Nothing to pause yet: said on screen rather than kept for later.
                            screen.note = "not recording yet: %r ignored" % key
                            screen.draw()
                        elif key == "p" or (key == " " and not paused):
                            send("pause")
                        elif key == "r" or (key == " " and paused):
                            send("resume")
            else:
                time.sleep(0.05)
            changed = False
            while True:
                try:
                    source, line = events.get_nowait()
                except queue.Empty:
                    break
                changed = True
                if source == "err":
                    if line is not None:
                        diagnostics.append(line)
                        screen.diagnostic = line.replace("[quillon-helper] ", "", 1)
                    continue
                if line is None:
                    stdout_open = False
                    break
                event = json.loads(line)
                kind = event.get("type")
                if kind == "levels":
                    screen.levels = event
                elif kind == "state":
                    paused = event["state"] == "paused"
                    screen.status = event["state"]
                    if event["state"] == "recording":
                        if not recording:
                            screen.note = ""
                        recording = True
                        screen.status += " (%s, %s audio)" % (event["backend"],
                                                              event["systemAudioScope"])
                elif kind == "device-changed":
                    screen.note = "the default %s changed" % event["which"]
                elif kind == "error":
                    screen.note = "%s: %s" % (event["code"], event["message"])
                elif kind == "video":
                    screen.note = "video %s" % event["state"]
                    if "reason" in event:
                        screen.note += " (%s)" % event["reason"]
                    elif "width" in event:
                        screen.note += " (%s, %dx%d)" % (event["target"], event["width"],
                                                         event["height"])
                elif kind == "result":
                    result, result_line = event, line
            if changed:
                screen.draw()
    finally:
        if saved is not None:
            termios.tcsetattr(keys, termios.TCSADRAIN, saved)
    status = child.wait()

    if result is None:
        for line in diagnostics:
            print(line, file=sys.stderr)
        print("the helper ended with exit code %d and no result" % status, file=sys.stderr)
        return status if status > 0 else 1
    print("result: " + result_line)
    seconds = result["frames"] / result["sampleRate"]
    print("%s: %d frames (%.2f s of audio) at %d Hz, paused %d ms, sha256 %s" % (
        result["outputPath"], result["frames"], seconds, result["sampleRate"],
        result["pausedMs"], result["sha256"]))
    return status


if __name__ == "__main__":
    sys.exit(main())
