"""Failed starts of the real engine answer their error, leave nothing behind and keep the
pipeline playing, so that a later good start and the snapshots still work."""
import os
import socket
import unittest

import sandbox
from sandbox import by_type, probe_rtsp, probe_rtsp_video, rtsp_args


class FailedStart(unittest.TestCase):
    def setUp(self):
        self.engine = sandbox.Engine()
        self.engine.start()

    def tearDown(self):
        self.engine.cleanup()

    def snapshot_bytes(self, name):
        code, reply = sandbox.wait_for(
            lambda: (lambda r: r if r[1] != "!snapshot=14" else None)(
                self.engine.cmd("snapshot", "/dev/shm/snapshots/" + name)), 90, "a frame")
        self.assertEqual(reply, "!snapshot=0")
        with open(self.engine.path("/dev/shm/snapshots/" + name), "rb") as f:
            return f.read()

    def test_port_in_use(self):
        busy = socket.socket()
        busy.bind(("0.0.0.0", 8556))
        busy.listen()
        try:
            self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args(port=8556)), (0, "!start_rtsp=99"))
        finally:
            busy.close()
        # Still playing: a later snapshot differs from the first (a paused pipeline keeps its frame).
        first = self.snapshot_bytes("1.jpeg")
        sandbox.wait_for(lambda: self.snapshot_bytes("2.jpeg") != first, 60, "a new frame", interval=0.3)
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args(port=8554)), (0, "!start_rtsp=0"))
        self.assertEqual(len(by_type(probe_rtsp_video(8554), "video")), 1)

    def test_encoders_that_cannot_be_built(self):
        cases = [("h263", "!start_rtsp=14"), ("mpeg4", "!start_rtsp=14")]
        for word, expected in cases:
            with self.subTest(word):
                self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args(video=word)), (0, expected))
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args(video="mjpeg")), (0, "!start_rtsp=0"))
        self.assertEqual(by_type(probe_rtsp_video(), "video")[0]["codec_name"], "mjpeg")

    def test_thermal_levels(self):
        self.assertEqual(self.engine.cmd("update_thermal_level", "5"), (0, "!update_thermal_level=0"))
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args()), (0, "!start_rtsp=14"))
        self.assertEqual(self.engine.cmd("start_call", "dst=127.0.0.1"), (0, "!start_call=14"))
        self.assertEqual(self.engine.cmd("update_thermal_level", "4"), (0, "!update_thermal_level=0"))
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args()), (0, "!start_rtsp=0"))
        video = by_type(probe_rtsp_video(), "video")
        self.assertEqual((video[0]["width"], video[0]["height"]), (480, 360))


class NoCamera(unittest.TestCase):
    def test_flows_fail_at_the_link(self):
        engine = sandbox.Engine(with_plugin=False)
        try:
            engine.start()
            self.assertEqual(engine.cmd("start_rtsp", rtsp_args()), (0, "!start_rtsp=14"))
            self.assertEqual(engine.cmd("snapshot", "/dev/shm/snapshots/a.jpeg"), (0, "!snapshot=14"))
            self.assertEqual(engine.cmd("shutdown"), (0, "!shutdown=0"))
            self.assertEqual(engine.exit_code(), 0)
        finally:
            engine.cleanup()


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
