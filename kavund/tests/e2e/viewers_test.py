"""Real viewers of the engine's RTSP service: a recorder connected across a restart of the
flow, and clients served side by side while one of them waits for its media."""
import os
import socket
import subprocess
import threading
import time
import unittest

import sandbox
from sandbox import by_type, probe_rtsp_video, rtsp_args

URL = "rtsp://127.0.0.1:8554/stream"


def rtsp_request(method, path="/stream", port=8554, timeout=30):
    """Sends one request on a connection of its own; returns (status line, seconds to answer)."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("%s rtsp://127.0.0.1:%d%s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % (method, port, path)).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            data = s.recv(4096)
            if not data:
                break
            answer += data
    return answer.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - t0


class Viewers(unittest.TestCase):
    def setUp(self):
        self.engine = sandbox.Engine()
        self.engine.start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            if c.poll() is None:
                c.kill()
            c.wait()
        self.engine.cleanup()

    def recorder(self, transport):
        """ffmpeg decoding the stream until it ends; its progress lines show decoded frames."""
        err_path = os.path.join(self.engine.dir, "ffmpeg-%d-%s.err" % (len(self.clients), transport))
        with open(err_path, "w") as err:
            c = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", URL,
                                  "-f", "null", "-progress", "pipe:1", "-"],
                                 stdout=subprocess.PIPE, stderr=err, text=True)
        c.err_path = err_path
        self.clients.append(c)
        frames = []

        def read():
            for line in c.stdout:
                if line.startswith("frame="):
                    frames.append(int(line.split("=")[1]))
        threading.Thread(target=read, daemon=True).start()
        return c, frames

    def wait_frames(self, c, frames, timeout, what):
        """Waits for decoded frames; a recorder that gives up ends the wait. A failure shows how
        the recorder ended (None: still running) and what it said."""
        try:
            sandbox.wait_for(lambda: (frames and frames[-1] > 0) or c.poll() is not None, timeout, what,
                             interval=0.5)
        except AssertionError:
            pass
        if not (frames and frames[-1] > 0):
            with open(c.err_path, errors="replace") as f:
                said = f.read()[-2000:]
            self.fail("no frames after %ss for %s: %s, exit %s, said: %s"
                      % (timeout, what, " ".join(c.args), c.poll(), said))

    def test_restart_with_viewers_connected(self):
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args()), (0, "!start_rtsp=0"))
        viewers = [self.recorder("tcp"), self.recorder("udp")]
        for c, frames in viewers:
            self.wait_frames(c, frames, 120, "the recorder's first frames")
        self.assertEqual(self.engine.cmd("stop_rtsp"), (0, "!stop_rtsp=0"))
        # The flow's stop closes their connections: they end instead of waiting for ever.
        for c, _ in viewers:
            c.wait(60)
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args()), (0, "!start_rtsp=0"))
        # A new viewer gets video, and the recorder that reconnects does too.
        self.assertEqual(by_type(probe_rtsp_video(deadline=60), "video")[0]["codec_name"], "h264")
        c, frames = self.recorder("tcp")
        self.wait_frames(c, frames, 60, "the reconnected recorder's frames")

    def test_options_answered_while_a_describe_waits(self):
        # The first DESCRIBE after the encoder's first key frame passed waits for the next one
        # (a key frame every 6 s); other clients are answered meanwhile.
        for attempt in range(3):
            self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args()), (0, "!start_rtsp=0"))
            time.sleep(2)
            describe = {}

            def run_describe():
                describe["answer"] = rtsp_request("DESCRIBE")
                describe["done"] = time.monotonic()
            t = threading.Thread(target=run_describe)
            t.start()
            time.sleep(0.3)
            sent = time.monotonic()
            options, options_s = rtsp_request("OPTIONS")
            missing, missing_s = rtsp_request("DESCRIBE", path="/nosuch")
            answered = time.monotonic()
            t.join()
            self.assertEqual(describe["answer"][0], "RTSP/1.0 200 OK")
            if describe["done"] < sent:
                # The media was ready at once: nothing waited, try again.
                self.assertEqual(self.engine.cmd("stop_rtsp"), (0, "!stop_rtsp=0"))
                continue
            self.assertEqual(options, "RTSP/1.0 200 OK")
            self.assertEqual(missing, "RTSP/1.0 404 Not Found")
            self.assertLess(answered, describe["done"], "the other clients waited for the DESCRIBE")
            self.assertLess(options_s + missing_s, 3.0)
            return
        self.skipTest("no DESCRIBE had to wait")


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
