"""The stand-in plug-in: every element builds, takes the properties the engine sets on it and
negotiates the caps the engine asks for, in gst-launch-1.0 pipelines."""
import subprocess
import threading
import unittest

import sandbox

CAMERA = "imxv4l2videosrc ! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1"
SCALED = "videorate max-rate=15 drop-only=true ! imxipuvideotransform ! video/x-raw,width=640,height=480,framerate=15/1"
MIC = ("alsasrc device=plug:dsnoop provide-clock=false ! queue leaky=2 max-size-buffers=1000 ! audioresample"
       " ! audio/x-raw,channels=2,format=S16LE,layout=interleaved,rate={rate} ! queue"
       " ! audioconvert mix-matrix=\"<<(float)0.5, (float)0.5>>\""
       " ! audio/x-raw,channels=1,format=S16LE,layout=interleaved,rate={rate} ! {enc} ! {pay} onvif-no-rate-control=true")


class StandIns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = sandbox.Engine()

    @classmethod
    def tearDownClass(cls):
        cls.engine.cleanup()

    def launch(self, line, buffers=10, timeout=120):
        """Runs the pipeline into a talking fakesink until it has received `buffers` buffers (True)
        or the pipeline fails or times out (False, with the output)."""
        argv = ["sh", "-c", "exec gst-launch-1.0 -v %s ! fakesink silent=false" % line]
        proc = subprocess.Popen(argv, env=self.engine.gst_env(), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        seen, output = 0, []
        try:
            for text in proc.stdout:
                output.append(text)
                if "fakesink0: last-message = chain" in text:
                    seen += 1
                    if seen >= buffers:
                        return True, ""
        finally:
            timer.cancel()
            proc.kill()
            proc.wait()
        return False, "".join(output[-30:])

    def test_pipelines(self):
        cases = [
            ("camera at full size", CAMERA),
            ("scaler to the asked size", CAMERA + " ! " + SCALED),
            ("h264 encoder with its properties",
             CAMERA + " ! " + SCALED + " ! imxvpuenc_h264 bitrate=1000 closed-gop-interval=90"
             " ! video/x-h264,stream-format=byte-stream,alignment=au ! rtph264pay pt=97"),
            ("h264 encoder at bitrate 0", CAMERA + " ! " + SCALED + " ! imxvpuenc_h264 bitrate=0 ! h264parse"),
            ("jpeg encoder with quantization",
             CAMERA + " ! " + SCALED + " ! imxvpuenc_jpeg quantization=11 ! image/jpeg ! rtpjpegpay"),
            ("microphone to A-law", MIC.format(rate=8000, enc="alawenc", pay="rtppcmapay")),
            ("microphone to mu-law", MIC.format(rate=8000, enc="mulawenc", pay="rtppcmupay")),
            ("microphone to G.722", MIC.format(rate=16000, enc="avenc_g722", pay="rtpg722pay")),
        ]
        for name, line in cases:
            with self.subTest(name):
                ok, output = self.launch(line)
                self.assertTrue(ok, output)

    def test_properties_read_back(self):
        r = subprocess.run(["gst-inspect-1.0", "imxvpuenc_jpeg"], env=self.engine.gst_env(),
                           capture_output=True, text=True)
        self.assertIn("quantization", r.stdout)
        for element, props in [("imxvpuenc_h264", ["bitrate", "closed-gop-interval"]),
                               ("alsasrc", ["device", "provide-clock"])]:
            with self.subTest(element):
                r = subprocess.run(["gst-inspect-1.0", element], env=self.engine.gst_env(),
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                for p in props:
                    self.assertIn(p, r.stdout)

    def test_zero_size_is_refused(self):
        ok, output = self.launch(CAMERA + " ! imxipuvideotransform ! video/x-raw,width=0,height=0 ! imxvpuenc_h264")
        self.assertFalse(ok)


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
