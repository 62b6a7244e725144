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
