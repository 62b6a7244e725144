"""Call video of the real engine: RTP/UDP to the far end, alone and beside the RTSP flow."""
import os
import socket
import time
import unittest

import sandbox
from sandbox import by_type, probe_rtsp, probe_rtsp_video, rtsp_args

CALL_ARGS = "dst=127.0.0.1,fps=15,port={port},bind_port={bind},width=352,height=288,bitrate=500,fmtp={pt}"


def receive_rtp(port, count=20, timeout=90):
    """(payload type, source port) of the first `count` RTP packets that reach 127.0.0.1:port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(timeout)
    seen = []
    try:
        while len(seen) < count:
            data, (host, src_port) = s.recvfrom(65536)
            if len(data) >= 12 and data[0] >> 6 == 2:
                seen.append((data[1] & 0x7F, src_port))
    finally:
        s.close()
    return seen


class Call(unittest.TestCase):
    def setUp(self):
        self.engine = sandbox.Engine()
        self.engine.start()

    def tearDown(self):
        self.engine.cleanup()

    def test_call_video_reaches_far_end(self):
        self.assertEqual(self.engine.cmd("start_call", CALL_ARGS.format(port=5004, bind=9009, pt=99)),
                         (0, "!start_call=0"))
        self.assertEqual(self.engine.cmd("start_call", "dst=127.0.0.1"), (0, "!start_call=1"))
        packets = receive_rtp(5004)
        self.assertEqual(set(packets), {(99, 9009)})
        sdp = os.path.join(self.engine.dir, "call.sdp")
        with open(sdp, "w") as f:
            f.write("v=0\no=- 0 0 IN IP4 127.0.0.1\ns=call\nc=IN IP4 127.0.0.1\nt=0 0\n"
                    "m=video 5004 RTP/AVP 99\na=rtpmap:99 H264/90000\n")
        # The size is known only from the parameter sets in front of the next key frame (every
        # 90 frames): on a loaded machine one probe can miss it, so probe until one sees it.
        found = []

        def sized():
            streams = sandbox.ffprobe(sdp, timeout=90, extra=("-protocol_whitelist", "file,udp,rtp",
                                                              "-analyzeduration", "60000000"))
            video = by_type(streams, "video")
            if video and video[0].get("width"):
                found.append(video)
                return True
            return False
        sandbox.wait_for(sized, 240, "the call video's size", interval=1)
        self.assertEqual([(v["codec_name"], v["width"], v["height"]) for v in found[0]], [("h264", 352, 288)])
        self.assertEqual(self.engine.cmd("stop_call"), (0, "!stop_call=0"))
        self.assertEqual(self.engine.cmd("stop_call"), (0, "!stop_call=1"))

    def test_rate_above_the_cameras_is_capped(self):
        # The camera gives 30 frames per second and the rate limiter only drops frames: a call
        # asking for 60 is encoded at 30 instead of failing to negotiate.
        self.assertEqual(self.engine.cmd("start_call", CALL_ARGS.format(port=5008, bind=9011, pt=99)
                                         .replace("fps=15", "fps=60")), (0, "!start_call=0"))
        self.assertEqual(set(receive_rtp(5008, count=5)), {(99, 9011)})
        graph = self.engine.graph("after_call_flow_started")
        self.assertIn("max-rate=30", graph)
        self.assertIn("framerate=(fraction)30/1", graph)

    def test_both_flows_then_stop_call(self):
        self.assertEqual(self.engine.cmd("start_rtsp", rtsp_args()), (0, "!start_rtsp=0"))
        self.assertEqual(self.engine.cmd("start_call", CALL_ARGS.format(port=5006, bind=9010, pt=100)),
                         (0, "!start_call=0"))
        self.assertEqual(set(receive_rtp(5006, count=5)), {(100, 9010)})
        self.assertEqual(self.engine.cmd("stop_call"), (0, "!stop_call=0"))
        self.assertEqual(len(by_type(probe_rtsp_video(), "video")), 1, "RTSP stopped with the call")
        self.assertEqual(self.engine.cmd("snapshot", "/dev/shm/snapshots/after-call.jpeg"), (0, "!snapshot=0"))
        self.assertTrue(os.path.getsize(self.engine.path("/dev/shm/snapshots/after-call.jpeg")) > 0)
        # The camera's tee is back to the snapshot branch and the RTSP branch.
        graph = self.engine.graph("call_venc_removed")
        self.assertNotIn("video_enc_2", graph)
        self.assertIn("video_enc_1", graph)


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
