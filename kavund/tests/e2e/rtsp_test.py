"""RTSP service of the real engine, seen by ffprobe and gst-discoverer-1.0 at "/stream"."""
import os
import subprocess
import threading
import unittest

import sandbox
from sandbox import by_type, probe_rtsp, probe_rtsp_video, rtsp_args


class Rtsp(unittest.TestCase):
    def setUp(self):
        self.engine = sandbox.Engine()
        self.engine.start()

    def tearDown(self):
        self.engine.cleanup()

    def start(self, **kw):
        return self.engine.cmd("start_rtsp", rtsp_args(**kw))

    def assert_video(self, streams, codec, width=640, height=480):
        video = by_type(streams, "video")
        self.assertEqual(len(video), 1, streams)
        self.assertEqual(video[0]["codec_name"], codec)
        self.assertEqual((video[0]["width"], video[0]["height"]), (width, height))

    def assert_rate_asked(self, graph_name, rate):
        # The rate a client measures from live timestamps depends on the machine's load; what
        # the engine asked for is in its graph: the rate limiter and the encoder's caps.
        graph = self.engine.graph(graph_name)
        self.assertIn("max-rate=%d" % rate, graph)
        self.assertIn("framerate=(fraction)%d/1" % rate, graph)

    def test_h264_with_alaw_and_graphs(self):
        self.assertEqual(self.start(), (0, "!start_rtsp=0"))
        self.assertEqual(self.start(), (0, "!start_rtsp=1"))
        streams = probe_rtsp_video()
        self.assert_video(streams, "h264")
        audio = by_type(streams, "audio")
        self.assertEqual([(a["codec_name"], a["sample_rate"]) for a in audio], [("pcm_alaw", "8000")])
        with open(os.path.join(self.engine.dot, "after_rtsp_started.dot")) as f:
            graph = f.read()
        # The sender to the server's media stays on the loopback.
        for text in ("closed-gop-interval=90", "pt=97", "video_enc_1", "video_snk_1", 'bind-address=\\"127.0.0.1\\"'):
            self.assertTrue(text in graph, text)
        self.assert_rate_asked("after_rtsp_started", 15)
        r = subprocess.run(["gst-discoverer-1.0", "-t", "90", "rtsp://127.0.0.1:8554/stream"],
                           env=self.engine.gst_env(), capture_output=True, text=True, timeout=150)
        self.assertIn("Live: yes", r.stdout)
        self.assertIn("Seekable: no", r.stdout)

    def test_audio_codecs(self):
        cases = [("g711u", "pcm_mulaw", "8000"), ("g722", "adpcm_g722", "16000"), ("g711a", "pcm_alaw", "8000")]
        for word, codec, rate in cases:
            with self.subTest(word):
                self.assertEqual(self.start(audio=word), (0, "!start_rtsp=0"))
                audio = by_type(probe_rtsp_video(), "audio")
                self.assertEqual([(a["codec_name"], a["sample_rate"]) for a in audio], [(codec, rate)])
                self.assertEqual(self.engine.cmd("stop_rtsp"), (0, "!stop_rtsp=0"))

    def test_mjpeg(self):
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args(video="mjpeg") + ",video_quality=100"),
                         (0, "!start_rtsp=0"))
        self.assert_video(probe_rtsp_video(), "mjpeg")
        with open(os.path.join(self.engine.dot, "after_rtsp_started.dot")) as f:
            graph = f.read()
        self.assertIn("quantization=11", graph)
        self.assertIn("buffer-size=49152", graph)

    def test_stop_and_start_on_another_port(self):
        self.assertEqual(self.start(), (0, "!start_rtsp=0"))
        self.assertEqual(self.engine.cmd("stop_rtsp"), (0, "!stop_rtsp=0"))
        self.assertEqual(self.engine.cmd("stop_rtsp"), (0, "!stop_rtsp=1"))
        self.assertIsNone(probe_rtsp(timeout=15), "served after stop_rtsp")
        self.assertEqual(self.start(port=8555), (0, "!start_rtsp=0"))
        self.assert_video(probe_rtsp_video(port=8555), "h264")

    def write_users(self, text, mode=0o600):
        path = self.engine.path("/WendroCA/opt/rtsp_users")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def ffprobe_answer(self, userinfo=""):
        """ffprobe's verdict on the stream: "video", "401" or its last error line."""
        url = "rtsp://%s127.0.0.1:8554/stream" % userinfo
        for attempt in range(5):
            r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_type", "-of", "csv", url],
                               capture_output=True, text=True, timeout=90)
            if "401" in r.stderr:
                return "401"
            if "stream,video" in r.stdout:
                return "video"
        return r.stderr.strip().splitlines()[-1:] or r.stdout

    def test_digest_login_when_switched_on(self):
        self.write_users("admin plume!\noperator gravelly!\n")
        self.assertEqual(self.engine.cmd("rtsp_auth", "on"), (0, "!rtsp_auth=0"))
        self.assertEqual(self.start(), (0, "!start_rtsp=0"))
        self.assertEqual(self.ffprobe_answer(), "401")
        self.assertEqual(self.ffprobe_answer("admin:wrong@"), "401")
        self.assertEqual(self.ffprobe_answer("nobody:plume!@"), "401")
        self.assertEqual(self.ffprobe_answer("operator:gravelly!@"), "video")
        # A new user list reaches the running server.
        self.write_users("viewer s3cret\n")
        self.assertEqual(self.engine.cmd("rtsp_auth", "on"), (0, "!rtsp_auth=0"))
        self.assertEqual(self.ffprobe_answer("operator:gravelly!@"), "401")
        self.assertEqual(self.ffprobe_answer("viewer:s3cret@"), "video")
        # Switched off: served as before, without credentials.
        self.assertEqual(self.engine.cmd("rtsp_auth", "off"), (0, "!rtsp_auth=0"))
        self.assertEqual(self.ffprobe_answer(), "video")
        self.assertFalse(sandbox.syslog_lines("s3cret|gravelly|plume"), "a password in the log")

    def test_user_file_others_can_read_lets_nobody_in(self):
        self.write_users("admin plume!\n", mode=0o644)
        self.assertEqual(self.engine.cmd("rtsp_auth", "on"), (0, "!rtsp_auth=13"))
        self.assertEqual(self.engine.cmd("rtsp_auth", "maybe"), (0, "!rtsp_auth=22"))
        self.assertEqual(self.start(), (0, "!start_rtsp=0"))
        self.assertEqual(self.ffprobe_answer("admin:plume!@"), "401")

    def test_second_client_shares_the_stream(self):
        self.assertEqual(self.start(), (0, "!start_rtsp=0"))
        results = [None, None]

        def probe(i):
            results[i] = probe_rtsp_video()
        threads = [threading.Thread(target=probe, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for streams in results:
            self.assert_video(streams, "h264")


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
