"""Command channel of the real engine: malformed requests, the reply rules, shutdown and SIGINT."""
import os
import signal
import unittest

import sandbox


class Channel(unittest.TestCase):
    def setUp(self):
        self.engine = sandbox.Engine()
        self.engine.start()
        self.queues = sandbox.Queues()

    def tearDown(self):
        self.engine.cleanup()

    def test_requests_table(self):
        long_queue = "/" + "a" * 70
        cases = [
            # (name, reply queue kavund_cmd waits on, text sent, expected reply or None)
            ("unknown word", "/q", "/q,!nosuch", "!nosuch=-2"),
            ("empty word", "/q", "/q,!", "!=-2"),
            ("stop without flow", "/q", "/q,!stop_rtsp", "!stop_rtsp=1"),
            ("queue alone", "/q", "/q", None),
            ("no leading slash", "/q", "q,!stop_call", None),
            ("token without !", "/q", "/q,stop_rtsp", None),
            ("reply queue name too long", long_queue, long_queue + ",!stop_rtsp", None),
            ("token too long", "/q", "/q,!" + "s" * 130, None),
            ("start_call without arguments", "/q", "/q,!start_call", "!start_call=22"),
            ("snapshot without path", "/q", "/q,!snapshot", "!snapshot=22"),
            ("thermal level 6", "/q", "/q,!update_thermal_level,6", "!update_thermal_level=22"),
            ("thermal level -1", "/q", "/q,!update_thermal_level,-1", "!update_thermal_level=22"),
            ("thermal level without digits", "/q", "/q,!update_thermal_level,x", "!update_thermal_level=22"),
            ("thermal level word", "/q", "/q,!update_thermal_level,abc", "!update_thermal_level=22"),
            ("thermal level with a tail", "/q", "/q,!update_thermal_level,4x", "!update_thermal_level=22"),
            ("thermal level 0", "/q", "/q,!update_thermal_level,0", "!update_thermal_level=0"),
            ("refused rtsp list", "/q", "/q,!start_rtsp,port=80", "!start_rtsp=22"),
            ("unknown rtsp key", "/q", "/q,!start_rtsp,nosuch=1", "!start_rtsp=95"),
            ("malformed rtsp item", "/q", "/q,!start_rtsp,width", "!start_rtsp=97"),
        ]
        for name, queue, text, expected in cases:
            with self.subTest(name):
                code, reply = self.engine.raw(queue, text, wait_ms=1500 if expected is None else 20000)
                if expected is None:
                    self.assertEqual(code, 2, "got a reply: %r" % reply)
                else:
                    self.assertEqual((code, reply), (0, expected))
                # The next request is still served.
                self.assertEqual(self.engine.cmd("nosuch"), (0, "!nosuch=-2"))
        self.assertIn("MSG doesn't start with mq name", self.engine.stderr())
        self.assertTrue(sandbox.syslog_lines(r"Wendro Electronics Kavund is linked against GStreamer 1\.[0-9]+\.[0-9]+$"))

    def test_missing_reply_queue_still_runs(self):
        # The command runs although its reply cannot be delivered; the next one is served.
        self.assertEqual(self.engine.raw("/q", "/nowhere,!update_thermal_level,5", wait_ms=1500)[0], 2)
        self.assertEqual(self.engine.cmd("update_thermal_level", "3"), (0, "!update_thermal_level=0"))

    def test_shutdown_removes_queue(self):
        self.assertEqual(self.engine.cmd("shutdown"), (0, "!shutdown=0"))
        self.assertEqual(self.engine.exit_code(), 0)
        self.assertFalse(self.queues.exists("/kavund-server"))

    def test_sigint_keeps_queue_for_next_engine(self):
        self.engine.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.engine.exit_code(), 0)
        self.assertTrue(self.queues.exists("/kavund-server"))
        # A request left in the queue while no engine runs is served by the next one.
        reply_fd = self.queues.create("/kept")
        server_fd = self.queues.create("/kavund-server")
        self.queues.send(server_fd, "/kept,!nosuch")
        self.queues.close(server_fd)
        self.engine.start()
        self.assertEqual(self.queues.receive(reply_fd, timeout=20), "!nosuch=-2")
        self.queues.close(reply_fd)
        self.queues.unlink("/kept")

    def test_foreign_queue_is_made_anew(self):
        self.engine.cmd("shutdown")
        self.assertEqual(self.engine.exit_code(), 0)
        # Queues the engine does not own, or that others may write, each with a request that
        # must not run: the engine removes the queue, makes its own and serves it.
        def by_root_for_all():
            old = os.umask(0)
            try:
                return self.queues.create("/kavund-server", mode=0o622)
            finally:
                os.umask(old)

        def by_another_user():
            pid = os.fork()
            if pid == 0:
                try:
                    os.setgid(65534)
                    os.setuid(65534)
                    fd = self.queues.create("/kavund-server", mode=0o600)
                    self.queues.send(fd, "/planted,!update_thermal_level,5")
                    os._exit(0)
                except BaseException:
                    os._exit(1)
            self.assertEqual(os.waitpid(pid, 0)[1], 0)
            return None
        for name, plant in (("others may write", by_root_for_all), ("another user's", by_another_user)):
            with self.subTest(name):
                fd = plant()
                if fd is not None:
                    self.queues.send(fd, "/planted,!update_thermal_level,5")
                    self.queues.close(fd)
                mark = sandbox.syslog_mark()
                self.engine.start()
                self.assertEqual(self.engine.cmd("nosuch"), (0, "!nosuch=-2"))
                self.assertTrue(sandbox.syslog_lines("is not the engine's own queue, making it anew", mark))
                self.assertFalse(sandbox.syslog_lines("Invalid thermal level|update_thermal", mark))
                self.assertEqual(self.engine.cmd("shutdown"), (0, "!shutdown=0"))
                self.assertEqual(self.engine.exit_code(), 0)

    def test_shutdown_waiting_at_start(self):
        # A "shutdown" already in the queue when the engine starts is taken, not lost.
        self.assertEqual(self.engine.cmd("shutdown"), (0, "!shutdown=0"))
        self.assertEqual(self.engine.exit_code(), 0)
        reply_fd = self.queues.create("/early")
        server_fd = self.queues.create("/kavund-server")
        self.queues.send(server_fd, "/early,!shutdown")
        self.queues.close(server_fd)
        self.engine.spawn()
        self.assertEqual(self.queues.receive(reply_fd, timeout=60), "!shutdown=0")
        self.assertEqual(self.engine.exit_code(timeout=60), 0)
        self.assertFalse(self.queues.exists("/kavund-server"))
        self.queues.close(reply_fd)
        self.queues.unlink("/early")

    def test_client_that_never_reads(self):
        # Its full reply queue loses that reply; the engine serves the next client at once.
        stuck = self.queues.create("/stuck")
        for i in range(10):
            self.queues.send(stuck, "filler %d" % i)
        mark = sandbox.syslog_mark()
        server_fd = self.queues.create("/kavund-server")
        self.queues.send(server_fd, "/stuck,!nosuch")
        self.queues.close(server_fd)
        self.assertEqual(self.engine.cmd("nosuch", wait_ms=2000), (0, "!nosuch=-2"))
        self.assertTrue(sandbox.syslog_lines("mq_send to /stuck failed, reply dropped", mark))
        self.queues.close(stuck)
        self.queues.unlink("/stuck")


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
