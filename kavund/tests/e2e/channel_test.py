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
            ("thermal level without digits", "/q", "/q,!update_thermal_level,x", "!update_thermal_level=0"),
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

    def test_foreign_queue_is_refused(self):
        self.engine.cmd("shutdown")
        self.assertEqual(self.engine.exit_code(), 0)
        # A command queue that others may write is not served: the engine ends with 1.
        old = os.umask(0)
        try:
            self.queues.close(self.queues.create("/kavund-server", mode=0o622))
        finally:
            os.umask(old)
        mark = sandbox.syslog_mark()
        self.engine.spawn()
        self.assertEqual(self.engine.exit_code(timeout=120), 1)
        self.assertTrue(sandbox.syslog_lines(r"\[1\] \(stream_control_thread src/stream_control:[0-9]+\) "
                                             r"Server: mq_open \(server\) failed$", mark))
        self.queues.unlink("/kavund-server")


if __name__ == "__main__":
    sandbox.prepare_namespace()
    unittest.main(verbosity=2)
