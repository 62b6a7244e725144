"""Byte-level cases of wca's SMTP client against a scripted fake server: what a real server
will not send (split and multi-line replies, a bare code, bytes behind the STARTTLS 220, a reset,
a stall) and the exchanges whose exact bytes matter (LOGIN refused, CRAM-MD5 of RFC 2195)."""

import socket
import sys
import unittest

import smtp_testlib as lib

GREETING = [("send", b"220 fake ESMTP\r\n")]
EHLO = [("expect", b"EHLO smtp"), ("send", b"250-fake\r\n250 AUTH PLAIN LOGIN CRAM-MD5\r\n")]
STARTTLS = [("expect", b"STARTTLS"), ("send", b"220 go ahead\r\n"), ("tls",)]
AUTH_PLAIN = [("expect", b"AUTH PLAIN " + lib.b64(f"\0{lib.USER}\0{lib.PASSWORD}").encode()),
              ("send", b"235 ok\r\n")]
TRANSACTION = [("expect", b"MAIL FROM:<from@example.test>"), ("send", b"250 ok\r\n"),
               ("expect", b"RCPT TO:<to@example.test>"), ("send", b"250 ok\r\n"),
               ("expect", b"DATA"), ("send", b"354 go\r\n")]
END = [("data",), ("send", b"250 queued\r\n"), ("expect", b"QUIT")]


def session(*, hello=GREETING + EHLO, upgrade=STARTTLS + EHLO, auth=AUTH_PLAIN,
            mail=TRANSACTION, end=END):
    return hello + upgrade + auth + mail + end


MAIL_ARGS = ["--from", "from@example.test", "--to", "to@example.test", "--subject", "Hi",
             "--body", "Hello"]

RFC2195_CHALLENGE = b"PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"
RFC2195_RESPONSE = b"dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"

# name, script, driver options, expected exit status, lines the server must have got,
# lines it must not have got, longest run time in seconds.
CASES = [
    dict(name="multi-line EHLO is read to its last line before the next command",
         script=session(hello=GREETING + [
             ("expect", b"EHLO smtp"), ("send", b"250-fake\r\n"), ("quiet", 0.3),
             ("send", b"250-8BITMIME\r\n"), ("quiet", 0.3), ("send", b"250 STARTTLS\r\n")]),
         status=0),
    dict(name="multi-line greeting",
         script=session(hello=[("send", b"220-fake\r\n220-more\r\n"), ("quiet", 0.3),
                               ("send", b"220 last\r\n")] + EHLO),
         status=0),
    dict(name="replies split across packets",
         script=session(hello=[("send", b"2"), ("pause", 0.1), ("send", b"20 fa"),
                               ("pause", 0.1), ("send", b"ke\r"), ("pause", 0.1),
                               ("send", b"\n")] + EHLO,
                        end=[("data",), ("send", b"25"), ("pause", 0.1),
                             ("send", b"0 ok\r\n"), ("expect", b"QUIT")]),
         status=0),
    dict(name="bare 250 to the final dot is a success",
         script=session(end=[("data",), ("send", b"250\r\n"), ("expect", b"QUIT")]),
         status=0),
    dict(name="250 and a space to the final dot is a success",
         script=session(end=[("data",), ("send", b"250 \r\n"), ("expect", b"QUIT")]),
         status=0),
    dict(name="leading dots of the body are doubled",
         script=session(), args=["--body", ".first\r\n.\r\n..two\r\nend."], status=0,
         present=[b"..first", b"..", b"...two", b"end."]),
    dict(name="550 to the final dot is an unexpected code",
         script=session(end=[("data",), ("send", b"550 no\r\n"), ("expect", b"QUIT")]),
         status=8),
    dict(name="554 to DATA is an unexpected code, no data is sent",
         script=session(mail=TRANSACTION[:-1] + [("send", b"554 no valid recipients\r\n")],
                        end=[("expect", b"QUIT")]),
         status=8, absent=[b"Subject: Hi"]),
    dict(name="STARTTLS refused with 454: handshake fails, QUIT still goes out in clear",
         script=GREETING + EHLO + [("expect", b"STARTTLS"), ("send", b"454 not now\r\n"),
                                   ("expect", b"QUIT")],
         status=3, absent=[b"AUTH"]),
    dict(name="bytes behind the STARTTLS 220 fail the upgrade",
         script=GREETING + EHLO + [("expect", b"STARTTLS"),
                                   ("send", b"220 go ahead\r\n250 injected\r\n"),
                                   ("expect", b"QUIT")],
         status=3, absent=[b"AUTH"]),
    dict(name="server closes after the greeting",
         script=GREETING + [("expect", b"EHLO smtp"), ("reset",)],
         status=3),
    dict(name="greeting that never ends its line",
         script=[("send", b"220 " + b"x" * 70000), ("stall",)],
         status=3, seconds=4),
    dict(name="LOGIN refused after the user: the password is not sent",
         script=session(auth=[("expect", b"AUTH LOGIN " + lib.b64(lib.USER).encode()),
                              ("send", b"535 no\r\n")],
                        mail=[], end=[("expect", b"QUIT")]),
         args=["--auth", "login"], status=4, absent=[lib.b64(lib.PASSWORD).encode()]),
    dict(name="LOGIN",
         script=session(auth=[("expect", b"AUTH LOGIN " + lib.b64(lib.USER).encode()),
                              ("send", b"334 UGFzc3dvcmQ6\r\n"),
                              ("expect", lib.b64(lib.PASSWORD).encode()),
                              ("send", b"235 ok\r\n")]),
         args=["--auth", "login"], status=0),
    dict(name="CRAM-MD5 answers the RFC 2195 example",
         script=session(auth=[("expect", b"AUTH CRAM-MD5"),
                              ("send", b"334 " + RFC2195_CHALLENGE + b"\r\n"),
                              ("expect", RFC2195_RESPONSE), ("send", b"235 ok\r\n")]),
         args=["--auth", "cram-md5", "--user", "tim"], password="tanstaaftanstaaf", status=0,
         present=[RFC2195_RESPONSE]),
    dict(name="CRAM-MD5 with a challenge that is no Base64",
         script=session(auth=[("expect", b"AUTH CRAM-MD5"), ("send", b"334 !!!!\r\n")],
                        mail=[], end=[("expect", b"QUIT")]),
         args=["--auth", "cram-md5"], status=4),
    dict(name="none with an empty password: invalid, no AUTH is sent",
         script=session(auth=[], mail=[], end=[("expect", b"QUIT")]),
         args=["--auth", "none"], password="", status=9, absent=[b"AUTH", b"MAIL"]),
    dict(name="reply longer than one read in one TLS record",
         script=session(upgrade=STARTTLS + [
             ("expect", b"EHLO smtp"),
             ("send", b"".join(b"250-%04d %s\r\n" % (i, b"x" * 60) for i in range(60)) +
              b"250 AUTH PLAIN\r\n")]),
         status=0, seconds=3),
    dict(name="connection reset in the middle of a reply",
         script=session(mail=[("expect", b"MAIL FROM:"), ("send", b"250-first\r\n"),
                              ("pause", 0.2), ("reset",)], end=[]),
         status=6),
    dict(name="server that stops answering the final dot",
         script=session(end=[("data",), ("stall",)]),
         status=6, seconds=8, at_least=4.5),
    dict(name="server that never starts the TLS handshake",
         script=[("stall",)], args=["--security", "tls"], status=3, seconds=8),
    # A reply that keeps coming slowly is bounded as a whole, not per read.
    dict(name="reply to the final dot dripping a byte every 0.3 s",
         script=session(end=[("data",), ("drip", b"250-" + b"x" * 60 + b"\r\n250 ok\r\n", 0.3),
                             ("expect", b"QUIT")]),
         status=6, seconds=8, at_least=4.5),
    dict(name="greeting that drips over several lines",
         script=[("drip", b"".join(b"220-line %02d\r\n" % i for i in range(20)), 0.2)],
         status=3, seconds=8, at_least=4.5),
    dict(name="TLS handshake that drips",
         script=[("drip", b"\x16\x03\x03\x00\x30" + b"\x00" * 48, 0.3)],
         args=["--security", "tls"], status=3, seconds=8, at_least=4.5),
]


def lib_session_seconds():
    """The client's bound on a whole session (SMTP_SESSION_SEC)."""
    return 30


class WireTest(lib.CertsTestCase):
    def play(self, case):
        fake = lib.FakeServer(self.certs, case["script"])
        status, out, err, took = lib.run_driver(
            fake.port, "--user", lib.USER, *MAIL_ARGS, *case.get("args", []),
            cafile=self.certs.ca, password=case.get("password", lib.PASSWORD))
        self.assertTrue(fake.join(), "fake server did not finish")
        return fake, status, out, err, took

    def test_cases(self):
        for case in CASES:
            with self.subTest(case["name"]):
                fake, status, out, err, took = self.play(case)
                got = b"\n".join(fake.lines)
                detail = f"\nstdout: {out}\nstderr: {err}\nserver got: {got!r}"
                self.assertEqual(status, case["status"], detail)
                self.assertEqual(fake.faults, [], detail)
                for line in case.get("present", []):
                    self.assertIn(line, fake.lines, detail)
                for text in case.get("absent", []):
                    self.assertNotIn(text, got, detail)
                self.assertLess(took, case.get("seconds", 4), detail)
                self.assertGreaterEqual(took, case.get("at_least", 0), detail)
                # The debug print never shows a credential.
                for secret in (lib.PASSWORD, lib.b64(lib.PASSWORD),
                               lib.b64(f"\0{lib.USER}\0{lib.PASSWORD}"), RFC2195_RESPONSE.decode()):
                    self.assertNotIn(secret, err, detail)

    def test_connection_refused(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        status, out, err, _ = lib.run_driver(port, "--user", lib.USER, *MAIL_ARGS)
        self.assertEqual(status, 2, out + err)
        self.assertIn("Failed to connect to the mail server", out)
        self.assertIn("open: connection failed: Connection refused", out)

    def test_whole_session_is_bounded(self):
        # Every reply comes just within its own bound; the session as a whole does not.
        slow = []
        for step in session():
            slow.append(step)
            if step[0] in ("expect", "data"):
                slow.append(("pause", 4.0))
        fake = lib.FakeServer(self.certs, [("pause", 4.0)] + slow)
        status, out, err, took = lib.run_driver(
            fake.port, "--user", lib.USER, *MAIL_ARGS, cafile=self.certs.ca)
        fake.join()
        self.assertNotEqual(status, 0, out + err)
        self.assertGreaterEqual(took, lib_session_seconds() - 1, out + err)
        self.assertLess(took, lib_session_seconds() + 4, out + err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv, warnings="ignore")
