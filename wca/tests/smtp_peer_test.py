"""wca's SMTP client against a real SMTP server (aiosmtpd): STARTTLS and TLS with every
authentication method, the delivered message parsed back, and the refusals a user meets."""

import email
import email.policy
import os
import sys
import unittest

import smtp_testlib as lib

SUBJECT = "Türklingel: Besuch an der Tür"
BODY = ".leading dot\r\nline\r\n.\r\nend"


def mail_args(*extra, subject="Hello", body="Hello there"):
    return ["--user", lib.USER, "--from", "door@example.test", "--from-name", "Door, Front",
            "--to", "owner@example.test", "--to-name", "Owner", "--subject", subject,
            "--body", body, *extra]


class PeerTest(lib.CertsTestCase):
    def server(self, security, **kwargs):
        c, handler = lib.start_server(self.certs, security, **kwargs)
        self.addCleanup(c.stop)
        return c, handler

    def send(self, controller, *args, **kwargs):
        kwargs.setdefault("cafile", self.certs.ca)
        return lib.run_driver(controller.port, *args, **kwargs)

    def test_matrix(self):
        secrets = [lib.PASSWORD, lib.b64(lib.PASSWORD), lib.b64(f"\0{lib.USER}\0{lib.PASSWORD}")]
        for security in ("starttls", "tls"):
            for method in ("plain", "login", "cram-md5", "none"):
                with self.subTest(security=security, method=method):
                    c, handler = self.server(security, auth=method != "none")
                    status, out, err, _ = self.send(
                        c, "--security", security, "--auth", method, *mail_args())
                    detail = f"\nstdout: {out}\nstderr: {err}"
                    self.assertEqual(status, 0, detail)
                    self.assertTrue(handler.delivered.wait(5), detail)
                    env = handler.envelopes[0]
                    self.assertEqual(env.mail_from, "door@example.test")
                    self.assertEqual(env.rcpt_tos, ["owner@example.test"])
                    # One text part, closed by the boundary right before the final ".".
                    msg = email.message_from_bytes(env.original_content,
                                                   policy=email.policy.SMTPUTF8)
                    self.assertEqual([p.get_content_type() for p in msg.iter_parts()],
                                     ["text/plain"])
                    self.assertEqual(msg.get_body().get_content(), "Hello there\r\n")
                    self.assertTrue(env.original_content.endswith(
                        b"\r\n--" + msg.get_boundary().encode() + b"--\r\n"))
                    if method != "none":
                        self.assertIn(f"[smtp Client]: AUTH {method.upper()}", err)
                    for secret in secrets:
                        self.assertNotIn(secret, err)

    def test_message_parsed_back(self):
        c, handler = self.server("starttls")
        blob = bytes(range(256)) * 5 + b"tail"
        path = os.path.join(self.certs.dir, "snapshot.bin")
        with open(path, "wb") as f:
            f.write(blob)
        status, out, err, _ = self.send(
            c, *mail_args("--cc", "cc@example.test", "--bcc", "hidden@example.test",
                          "--attach", f"snap shot.bin={path}", subject=SUBJECT, body=BODY))
        self.assertEqual(status, 0, out + err)
        self.assertTrue(handler.delivered.wait(5))
        env = handler.envelopes[0]
        self.assertEqual(env.rcpt_tos,
                         ["owner@example.test", "cc@example.test", "hidden@example.test"])
        raw = env.original_content
        msg = email.message_from_bytes(raw, policy=email.policy.SMTPUTF8)
        head = raw.decode("utf-8").split("\r\n\r\n")[0].split("\r\n")
        self.assertEqual(head[0], "Cc: <cc@example.test>")
        self.assertRegex(head[1], r"^Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} "
                                  r"\d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertEqual(head[2], 'From: "Door, Front" <door@example.test>')
        self.assertEqual(head[3], f"Subject: {SUBJECT}")
        self.assertEqual(head[4], 'To: "Owner" <owner@example.test>')
        self.assertIsNone(msg["Bcc"])
        self.assertEqual(len(msg["Date"]), 31)
        # Header block in key order: Cc, Date, From, MIME-Version, Subject, To, Content-Type.
        keys = [k for k in msg.keys()]
        self.assertEqual(keys, ["Cc", "Date", "From", "Subject", "To", "MIME-Version",
                                "Content-Type"])
        self.assertTrue(msg.is_multipart())
        self.assertRegex(msg.get_boundary(), r"^mime[A-Z]{10}$")
        parts = list(msg.iter_parts())
        self.assertEqual(len(parts), 2)
        self.assertEqual(parts[0].get_content_type(), "text/plain")
        self.assertEqual(parts[0].get_content_charset(), "utf-8")
        self.assertEqual(parts[0].get_payload(decode=True), BODY.encode() + b"\r\n")
        self.assertEqual(parts[1].get_content_type(), "application/octet-stream")
        self.assertEqual(parts[1].get_filename(), "snap shot.bin")
        self.assertEqual(parts[1].get_payload(decode=True), blob)
        self.assertTrue(raw.endswith(b"--" + msg.get_boundary().encode() + b"--\r\n"))

    def test_own_content_type_sends_the_text_as_it_is(self):
        c, handler = self.server("starttls")
        status, out, err, _ = self.send(
            c, *mail_args("--header", "Content-Type: text/plain; charset=us-ascii",
                          "--header", "Date: Mon, 15 Jan 2024 12:00:00 +0000",
                          body="\r\nPlain text"))
        self.assertEqual(status, 0, out + err)
        self.assertTrue(handler.delivered.wait(5))
        raw = handler.envelopes[0].original_content
        msg = email.message_from_bytes(raw, policy=email.policy.SMTPUTF8)
        self.assertFalse(msg.is_multipart())
        self.assertIsNone(msg["MIME-Version"])
        self.assertEqual(msg.get_all("Date"), ["Mon, 15 Jan 2024 12:00:00 +0000"])
        self.assertEqual(msg.get_payload(), "Plain text\r\n")

    def test_long_subject_folds(self):
        c, handler = self.server("tls")
        words = " ".join(f"word{i:02d}" for i in range(30))[:200]
        status, out, err, _ = self.send(c, "--security", "tls", *mail_args(subject=words))
        self.assertEqual(status, 0, out + err)
        self.assertTrue(handler.delivered.wait(5))
        raw = handler.envelopes[0].original_content.decode()
        start = raw.index("Subject: ")
        lines = raw[start:].split("\r\n")
        folded = [lines[0]]
        for line in lines[1:]:
            if not line.startswith(" "):
                break
            folded.append(line)
        self.assertGreater(len(folded), 2)
        for line in folded:
            self.assertLessEqual(len(line), 76, line)
        self.assertTrue(all(l.startswith(" ") and not l.startswith("  ") for l in folded[1:]))
        self.assertEqual(" ".join(l.strip() for l in folded), "Subject: " + words)

    def test_non_ascii_address(self):
        c, handler = self.server("starttls")
        status, out, err, _ = self.send(
            c, "--user", lib.USER, "--from", "tür@example.test", "--to", "bjørn@example.test",
            "--body", "x")
        self.assertEqual(status, 0, out + err)
        self.assertTrue(handler.delivered.wait(5))
        env = handler.envelopes[0]
        self.assertEqual(env.mail_from, "tür@example.test")
        self.assertEqual(env.rcpt_tos, ["bjørn@example.test"])
        self.assertIn("SMTPUTF8", env.mail_options)

    def test_refusals(self):
        cases = [
            dict(name="wrong password, PLAIN", args=["--auth", "plain"], password="wrong",
                 status=4),
            dict(name="wrong password, LOGIN", args=["--auth", "login"], password="wrong",
                 status=4),
            dict(name="wrong password, CRAM-MD5", args=["--auth", "cram-md5"],
                 password="wrong", status=4),
            dict(name="certificate of another CA", cert="rogue", status=3,
                 detail="open: certificate verification failed: "),
            dict(name="certificate for another name", cert="other", status=3,
                 detail="open: certificate verification failed: "),
            dict(name="host name checked as a name", cert="other", host="localhost", status=3,
                 detail="open: certificate verification failed: "),
            dict(name="host name that matches", host="localhost", status=0),
            dict(name="TLS certificate of another CA", security="tls", cert="rogue", status=3,
                 detail="open: certificate verification failed: "),
            dict(name="no STARTTLS offered", starttls=False, status=3,
                 detail="open: the server refused STARTTLS"),
            dict(name="no CA file: the system store does not know the test CA", cafile=None,
                 status=3),
        ]
        for case in cases:
            with self.subTest(case["name"]):
                security = case.get("security", "starttls")
                c, handler = self.server(security, cert=case.get("cert", "server"),
                                         starttls=case.get("starttls", True))
                status, out, err, _ = self.send(
                    c, "--security", security, *case.get("args", []), *mail_args(),
                    host=case.get("host", "127.0.0.1"),
                    password=case.get("password", lib.PASSWORD),
                    cafile=case.get("cafile", self.certs.ca))
                self.assertEqual(status, case["status"], out + err)
                self.assertEqual(len(handler.envelopes), 1 if case["status"] == 0 else 0)
                if "detail" in case:
                    self.assertIn(case["detail"], out)

    def test_server_stops_answering(self):
        handler = lib.Recorder(stall_data=8)
        c, _ = self.server("starttls", handler=handler)
        status, out, err, took = self.send(c, *mail_args())
        self.assertEqual(status, 6, out + err)
        self.assertIn("Failed to receive bytes from the server", out)
        self.assertGreaterEqual(took, 4.5)
        self.assertLess(took, 8)


if __name__ == "__main__":
    unittest.main(argv=sys.argv, warnings="ignore")
