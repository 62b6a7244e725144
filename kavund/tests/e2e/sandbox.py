"""Sandbox for end-to-end runs of the media engine.

Each test script runs inside the namespace harness (tests/harness/ns-run): the queues, the
ports and the syslog listener are private. This module lays out a DEVICE_ROOT of its own for
every engine, with the stand-in plug-in in its plug-in directory, gives
GStreamer a private registry and a system plug-in path without Debian's alsasrc, and starts and
talks to the engine through kavund_cmd (or straight through the POSIX queue functions).
"""
import ctypes
import ctypes.util
import errno
import os
import shutil
import signal
import subprocess
import tempfile
import time

KAVUND = os.environ["KAVUND_BIN"]
KAVUND_CMD = os.environ["KAVUND_CMD_BIN"]
PLUGIN = os.environ["KAVUND_SIM_PLUGIN"]
SYSTEM_PLUGINS = os.environ.get("KAVUND_SYSTEM_PLUGINS", "/usr/lib/x86_64-linux-gnu/gstreamer-1.0")


def prepare_namespace():
    """Checks that the script runs inside the harness (queue limits, loopback, syslog)."""
    if not os.environ.get("WENDRO_SYSLOG"):
        raise SystemExit("run inside tests/harness/ns-run")


def syslog_lines(pattern, from_line=0):
    """Engine lines of the captured syslog matching the regular expression."""
    import re
    with open(os.environ["WENDRO_SYSLOG"], errors="replace") as f:
        lines = f.read().splitlines()[from_line:]
    return [l for l in lines if "kavund[" in l and re.search(pattern, l)]


def syslog_mark():
    with open(os.environ["WENDRO_SYSLOG"], errors="replace") as f:
        return len(f.read().splitlines())


def wait_for(condition, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))


class Queues:
    """POSIX message queues through libc, for checks kavund_cmd cannot make."""

    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.libc.mq_open.restype = ctypes.c_int

    class Attr(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_long), ("maxmsg", ctypes.c_long),
                    ("msgsize", ctypes.c_long), ("curmsgs", ctypes.c_long), ("pad", ctypes.c_long * 4)]

    def exists(self, name):
        fd = self.libc.mq_open(name.encode(), os.O_RDONLY)
        if fd < 0:
            if ctypes.get_errno() == errno.ENOENT:
                return False
            raise OSError(ctypes.get_errno(), "mq_open " + name)
        self.libc.mq_close(fd)
        return True

    def create(self, name, mode=0o600):
        attr = Queues.Attr(0, 10, 266, 0)
        fd = self.libc.mq_open(name.encode(), os.O_RDWR | os.O_CREAT, mode, ctypes.byref(attr))
        if fd < 0:
            raise OSError(ctypes.get_errno(), "mq_open " + name)
        return fd

    def send(self, fd, text):
        data = text.encode()
        if self.libc.mq_send(fd, data, len(data), 0) != 0:
            raise OSError(ctypes.get_errno(), "mq_send")

    def receive(self, fd, timeout=10.0):
        buf = ctypes.create_string_buffer(300)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            attr = Queues.Attr()
            self.libc.mq_getattr(fd, ctypes.byref(attr))
            if attr.curmsgs > 0:
                n = self.libc.mq_receive(fd, buf, 300, None)
                return buf.raw[:n].decode()
            time.sleep(0.05)
        return None

    def close(self, fd):
        self.libc.mq_close(fd)

    def unlink(self, name):
        self.libc.mq_unlink(name.encode())


class Engine:
    """One sandbox root and the engine processes started in it."""

    def __init__(self, with_plugin=True):
        self.dir = tempfile.mkdtemp(prefix="kavund-e2e-", dir=os.environ.get("WENDRO_RUN"))
        self.root = os.path.join(self.dir, "root")
        plugin_dir = os.path.join(self.root, "WendroCA/lib/gstreamer-1.0")
        os.makedirs(plugin_dir)
        if with_plugin:
            shutil.copy(PLUGIN, plugin_dir)
        self.system = os.path.join(self.dir, "system-plugins")
        os.makedirs(self.system)
        for name in os.listdir(SYSTEM_PLUGINS):
            if name.endswith(".so") and name != "libgstalsa.so":
                os.symlink(os.path.join(SYSTEM_PLUGINS, name), os.path.join(self.system, name))
        self.dot = os.path.join(self.dir, "dot")
        os.makedirs(self.dot)
        self.env = dict(os.environ)
        for key in ("GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0"):
            self.env.pop(key, None)
        self.env.update({
            "DEVICE_ROOT": self.root,
            "GST_REGISTRY": os.path.join(self.dir, "registry.bin"),
            "GST_PLUGIN_SYSTEM_PATH_1_0": self.system,
            "GST_DEBUG_DUMP_DOT_DIR": self.dot,
        })
        self.proc = None
        self.runs = 0

    def gst_env(self):
        """Environment for gst-launch-1.0 and friends: the same plug-ins as the engine."""
        env = dict(self.env)
        env["GST_PLUGIN_PATH"] = os.path.join(self.root, "WendroCA/lib/gstreamer-1.0")
        env["GST_REGISTRY"] = os.path.join(self.dir, "registry-tools.bin")
        return env

    def spawn(self):
        self.runs += 1
        self.stderr_path = os.path.join(self.dir, "kavund-%d.err" % self.runs)
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([KAVUND], env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        return self.proc

    def start(self):
        self.spawn()
        # The engine answers once its control thread serves the queue.
        wait_for(lambda: self.cmd("stop_rtsp", wait_ms=2000)[1] in ("!stop_rtsp=1", "!stop_rtsp=0"),
                 120, "the engine to answer")
        return self.proc

    def graph(self, name):
        """The pipeline graph the engine wrote under that name."""
        with open(os.path.join(self.dot, name + ".dot")) as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def cmd(self, word, args=None, wait_ms=20000):
        argv = [KAVUND_CMD, "-t", str(wait_ms), word] + ([args] if args is not None else [])
        r = subprocess.run(argv, capture_output=True, text=True, env=self.env)
        return r.returncode, r.stdout.strip()

    def raw(self, reply_queue, text, wait_ms=1000):
        r = subprocess.run([KAVUND_CMD, "-t", str(wait_ms), "-r", reply_queue, "-x", text],
                           capture_output=True, text=True, env=self.env)
        return r.returncode, r.stdout.strip()

    def exit_code(self, timeout=90):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def path(self, device_path):
        return os.path.join(self.root, device_path.lstrip("/"))

    def sanitizer_reports(self):
        """Sanitizer reports in the standard error of every engine run in this sandbox (the
        engine is ended by SIGINT here, whose exit code the tests do not check)."""
        reports = []
        for run in range(1, self.runs + 1):
            path = os.path.join(self.dir, "kavund-%d.err" % run)
            with open(path, errors="replace") as f:
                text = f.read()
            if "ERROR: AddressSanitizer" in text or "ERROR: LeakSanitizer" in text or "runtime error:" in text:
                reports.append("%s:\n%s" % (path, text[-6000:]))
        return reports

    def cleanup(self):
        self.stop()
        reports = self.sanitizer_reports() if self.runs else []
        if reports:
            self.runs = 0
            shutil.rmtree(self.dir, ignore_errors=True)
            raise AssertionError("the engine reported:\n" + "\n".join(reports))
        if os.environ.get("KAVUND_KEEP_SANDBOX"):
            print("sandbox kept in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


RTSP_ARGS = ("fps=15,port={port},width=640,height=480,video_encoder={video},audio_encoder={audio},"
             "video_bitrate=1000,video_quality=50,audio_bitrate=64,audio_samplerate=8000")


def rtsp_args(port=8554, video="h264", audio="g711a"):
    return RTSP_ARGS.format(port=port, video=video, audio=audio)


def ffprobe(url_or_file, timeout=60, extra=()):
    """Streams seen by ffprobe: a list of dicts (codec_name, width, height, r_frame_rate, sample_rate)."""
    import json
    argv = ["ffprobe", "-v", "error"] + list(extra) + [
        "-show_entries", "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate",
        "-of", "json", url_or_file]
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        return None
    return json.loads(r.stdout).get("streams", [])


def probe_rtsp(port=8554, timeout=60):
    return ffprobe("rtsp://127.0.0.1:%d/stream" % port, timeout, ("-rtsp_transport", "tcp"))


def by_type(streams, kind):
    return [s for s in (streams or []) if s.get("codec_type") == kind]


def probe_rtsp_video(port=8554, deadline=120):
    """Probes until ffprobe sees a video stream (a probe on a loaded machine can miss the first
    frames and fail); returns the streams of the first such probe."""
    found = []

    def seen():
        streams = probe_rtsp(port, timeout=60)
        if by_type(streams, "video"):
            found.append(streams)
            return True
        return False
    wait_for(seen, deadline, "a video stream at port %d" % port, interval=1)
    return found[0]
