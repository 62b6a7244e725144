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

    def assert_camera_plays(self):
        first = self.snapshot_bytes("1.jpeg")
        sandbox.wait_for(lambda: self.snapshot_bytes("2.jpeg") != first, 60, "a new frame", interval=0.3)

    def test_sizes_the_encoders_cannot_take(self):
        cases = [("641x481", 641, 481), ("1x1", 1, 1), ("odd height", 640, 481),
                 ("wider than the camera", 2560, 1080), ("taller than the camera", 1280, 1440)]
        for name, width, height in cases:
            with self.subTest(name):
                size = "width=%d,height=%d" % (width, height)
                self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args() + "," + size), (0, "!start_rtsp=22"))
                self.assertEqual(self.engine.cmd("start_call", "dst=127.0.0.1," + size), (0, "!start_call=22"))
        self.assert_camera_plays()
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args() + ",width=642,height=482"), (0, "!start_rtsp=0"))
        video = by_type(probe_rtsp_video(), "video")
        self.assertEqual((video[0]["width"], video[0]["height"]), (642, 482))

    def test_sender_port_taken(self):
        # The call's bind port and the RTSP sender's port 7000 taken by someone else: the start
        # fails, the flow is clear (the next start is tried, not answered "already up"), and the
        # camera plays on.
        cases = [("call", 9009, "start_call", "dst=127.0.0.1,port=5004,bind_port=9009"),
                 ("rtsp", 7000, "start_rtsp", rtsp_args())]
        for name, port, word, args in cases:
            with self.subTest(name):
                busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                busy.bind(("127.0.0.1", port))
                try:
                    self.assertEqual(self.engine.cmd(word, args), (0, "!%s=14" % word))
                    self.assertEqual(self.engine.cmd(word, args), (0, "!%s=14" % word))
                    self.assert_camera_plays()
                finally:
                    busy.close()
                self.assertEqual(self.engine.cmd(word, args), (0, "!%s=0" % word))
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
