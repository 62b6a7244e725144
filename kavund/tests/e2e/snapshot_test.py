"""Snapshots of the real engine: JPEG files of the camera's full frame, written atomically."""
import os
import time
import unittest

import sandbox
from sandbox import by_type

SNAPSHOTS = "/dev/shm/snapshots"


class Snapshot(unittest.TestCase):
    def setUp(self):
        self.engine = sandbox.Engine()
        self.engine.start()
        self.dir = self.engine.path(SNAPSHOTS)

    def tearDown(self):
        self.engine.cleanup()

    def snapshot(self, name):
        # The camera may not have delivered its first frame yet: that answers 14.
        code, reply = sandbox.wait_for(
            lambda: (lambda r: r if r[1] != "!snapshot=14" else None)(
                self.engine.cmd("snapshot", SNAPSHOTS + "/" + name)), 90, "a first frame")
        return reply

    def test_jpeg_of_full_frame(self):
        self.assertEqual(self.snapshot("a.jpeg"), "!snapshot=0")
        path = os.path.join(self.dir, "a.jpeg")
        video = by_type(sandbox.ffprobe(path), "video")
        self.assertEqual([(v["codec_name"], v["width"], v["height"]) for v in video], [("mjpeg", 1920, 1080)])
        self.assertEqual(os.stat(self.dir).st_mode & 0o777, 0o755)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [], "temporary file left")

    def test_picture_moves(self):
        self.assertEqual(self.snapshot("1.jpeg"), "!snapshot=0")
        with open(os.path.join(self.dir, "1.jpeg"), "rb") as f:
            first = f.read()

        def changed():
            self.assertEqual(self.snapshot("2.jpeg"), "!snapshot=0")
            with open(os.path.join(self.dir, "2.jpeg"), "rb") as f:
                return f.read() != first
        sandbox.wait_for(changed, 60, "a new frame", interval=0.3)

    def test_planted_link_is_replaced(self):
        victim = os.path.join(self.engine.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        link = os.path.join(self.dir, "b.jpeg")
        os.symlink(victim, link)
        self.assertEqual(self.snapshot("b.jpeg"), "!snapshot=0")
        self.assertFalse(os.path.islink(link))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")

    def test_refusals(self):
        self.snapshot("warm.jpeg")
        cases = [
            ("missing directory", "/dev/shm/nosuch/a.jpeg", "!snapshot=2"),
            ("empty path", "", "!snapshot=22"),
        ]
        for name, path, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.engine.raw("/q", "/q,!snapshot" + ("," + path if path else ""), 20000),
                                 (0, expected))
        # Only plain names in the engine's own directory, and only over earlier snapshots.
        secret = self.engine.path("/WendroCA/opt/secret.conf")
        os.makedirs(os.path.dirname(secret), exist_ok=True)
        with open(secret, "w") as f:
            f.write("key")
        os.chmod(secret, 0o600)
        os.makedirs(os.path.join(self.dir, "d.jpeg"))
        os.symlink(self.engine.path("/WendroCA/opt"), os.path.join(self.dir, "out"))
        for path in ("/WendroCA/opt/secret.conf", "/../../../x.jpeg", SNAPSHOTS + "/../x.jpeg",
                     SNAPSHOTS + "/out/secret.conf", SNAPSHOTS + "/d.jpeg", SNAPSHOTS + "/", SNAPSHOTS + "/.."):
            with self.subTest(path):
                self.assertEqual(self.engine.cmd("snapshot", path), (0, "!snapshot=13"))
        with open(secret) as f:
            self.assertEqual(f.read(), "key")
        self.assertEqual(os.stat(secret).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.engine.root), "x.jpeg")))
        self.assertFalse(os.path.exists(self.engine.path("/dev/shm/x.jpeg")))
        # A snapshot directory that others may write is not the engine's own, however the path
        # spells it.
        os.chmod(self.dir, 0o777)
        os.makedirs(self.engine.path("/dev/shm/other"))
        for path in (SNAPSHOTS + "/c.jpeg", SNAPSHOTS + "//c.jpeg", SNAPSHOTS + "/./c.jpeg",
                     "/dev/shm/other/../snapshots/c.jpeg"):
            with self.subTest(path):
                self.assertEqual(self.engine.cmd("snapshot", path), (0, "!snapshot=13"))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "c.jpeg")))


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
