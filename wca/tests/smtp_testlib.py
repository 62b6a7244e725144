"""Test peers for wca's SMTP client: throw-away certificates, an aiosmtpd server bound to a free
port, a scripted fake server for byte-level cases, and a runner for the smtp_send driver."""

import asyncio
import base64
import hmac
import logging
import os
import secrets
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, auth_mechanism

# The server's own traces of refused handshakes are expected here; keep the test output readable.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)
warnings.filterwarnings("ignore", module="aiosmtpd")

USER = "door@example.test"
PASSWORD = "s3cret-Pässword"
DRIVER = os.environ.get("SMTP_SEND", "smtp_send")
DRIVER_DEADLINE = 45  # seconds; every run must end well before this


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Certs:
    """A test CA with a server certificate for localhost and 127.0.0.1, one with another name,
    and a second, untrusted CA with a certificate for localhost."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="smtp-certs-")
        d = self.dir = self._dir.name
        for ca in ("ca", "rogue-ca"):
            _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2",
                     "-subj", f"/CN={ca}", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        self._leaf("server", "ca", "DNS:localhost,IP:127.0.0.1")
        self._leaf("other", "ca", "DNS:other.invalid")
        self._leaf("rogue", "rogue-ca", "DNS:localhost,IP:127.0.0.1")
        self.ca = os.path.join(d, "ca.pem")

    def _leaf(self, name, ca, san):
        d = self.dir
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                 "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext",
                 cwd=d)

    def server_context(self, name="server"):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(self.dir, f"{name}.pem"),
                            os.path.join(self.dir, f"{name}.key"))
        return ctx

    def close(self):
        self._dir.cleanup()


class CertsTestCase(unittest.TestCase):
    """A test case class with one set of throw-away certificates for all its tests."""

    @classmethod
    def setUpClass(cls):
        cls.certs = Certs()

    @classmethod
    def tearDownClass(cls):
        cls.certs.close()


class Recorder:
    """aiosmtpd handler: keeps every delivered envelope; offers CRAM-MD5 beside the built-in
    PLAIN and LOGIN; can be told to stall before answering the end of the data."""

    def __init__(self, stall_data=0.0):
        self.envelopes = []
        self.delivered = threading.Event()
        self.stall_data = stall_data

    async def handle_DATA(self, server, session, envelope):
        if self.stall_data:
            await asyncio.sleep(self.stall_data)
        self.envelopes.append(envelope)
        self.delivered.set()
        return "250 OK"

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        challenge = f"<{secrets.token_hex(8)}@localhost>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False)
        user, _, digest = response.partition(b" ")
        expected = hmac.new(PASSWORD.encode(), challenge, "md5").hexdigest().encode()
        ok = user == USER.encode() and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
    return AuthResult(success=ok)


class BoundController(Controller):
    """An aiosmtpd Controller on a socket bound to 127.0.0.1, on a free port unless given one."""

    def __init__(self, handler, bind_port=0, **kwargs):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", bind_port))
        super().__init__(handler, hostname="127.0.0.1", port=self._sock.getsockname()[1],
                         **kwargs)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock,
                                       ssl=self.ssl_context)


def start_server(certs, security, auth=True, cert="server", starttls=True, handler=None,
                 bind_port=0):
    """Starts aiosmtpd for `security` ("starttls" or "tls"); returns (controller, handler)."""
    handler = handler or Recorder()
    kwargs = dict(authenticator=authenticator, auth_required=auth)
    if security == "tls":
        kwargs.update(ssl_context=certs.server_context(cert), auth_require_tls=False)
    elif starttls:
        kwargs.update(tls_context=certs.server_context(cert), require_starttls=True)
    c = BoundController(handler, bind_port=bind_port, **kwargs)
    c.start()
    return c, handler


def run_driver(port, *args, host="127.0.0.1", password=PASSWORD, password_b64=None,
               cafile=None, debug=True):
    """Runs smtp_send; returns (exit status, stdout, stderr, seconds taken)."""
    env = dict(os.environ)
    env.pop("SMTP_PASSWORD", None)
    env.pop("SMTP_PASSWORD_B64", None)
    if password_b64 is not None:
        env["SMTP_PASSWORD_B64"] = password_b64
    elif password is not None:
        env["SMTP_PASSWORD"] = password
    cmd = [DRIVER, "--server", host, "--port", str(port)]
    if cafile:
        cmd += ["--cafile", cafile]
    if debug:
        cmd.append("--debug")
    cmd += list(args)
    start = time.monotonic()
    p = subprocess.run(cmd, env=env, capture_output=True, timeout=DRIVER_DEADLINE)
    return (p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"),
            time.monotonic() - start)


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


class FakeServer:
    """Accepts one connection on a free port of 127.0.0.1 and plays a script against it.

    Steps: ("send", bytes), ("pause", seconds), ("drip", bytes, seconds) sends one byte per pause,
    ("expect", prefix) reads one line and checks it,
    ("data",) reads the message up to its final ".",
    ("tls",) upgrades to TLS, ("quiet", seconds) checks that the client sends nothing meanwhile,
    ("stall",) waits until the client closes, ("reset",) closes with a reset.
    Every line received is kept in `lines`; every broken expectation in `faults`. After the
    script the server reads what is left until the client closes."""

    def __init__(self, certs, script):
        self.certs = certs
        self.script = script
        self.lines = []
        self.faults = []
        self._buf = b""
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(DRIVER_DEADLINE)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _readline(self, conn):
        while b"\n" not in self._buf:
            data = conn.recv(4096)
            if not data:
                rest, self._buf = self._buf, b""
                if rest:
                    self.lines.append(rest)
                return None
            self._buf += data
        line, _, self._buf = self._buf.partition(b"\n")
        line = line.rstrip(b"\r")
        self.lines.append(line)
        return line

    def _run(self):
        try:
            conn, _ = self._listener.accept()
        except OSError as e:
            self.faults.append(f"accept: {e}")
            return
        conn.settimeout(DRIVER_DEADLINE)
        try:
            conn, drain = self._play(conn)
            while drain and self._readline(conn) is not None:
                pass
        except (OSError, ssl.SSLError) as e:
            self.lines.append(f"<{type(e).__name__}>".encode())
        finally:
            conn.close()
            self._listener.close()

    def _play(self, conn):
        for step in self.script:
            kind = step[0]
            if kind == "send":
                conn.sendall(step[1])
            elif kind == "pause":
                time.sleep(step[1])
            elif kind == "drip":
                for i in range(len(step[1])):
                    try:
                        conn.sendall(step[1][i:i + 1])
                    except OSError:
                        return conn, False
                    time.sleep(step[2])
            elif kind == "expect":
                line = self._readline(conn)
                if line is None or not line.startswith(step[1]):
                    self.faults.append(f"expected {step[1]!r}, got {line!r}")
                    return conn, True
            elif kind == "data":
                line = b""
                while line != b".":
                    line = self._readline(conn)
                    if line is None:
                        self.faults.append("connection closed inside the data")
                        return conn, False
            elif kind == "tls":
                if self._buf:
                    self.faults.append(f"bytes before TLS: {self._buf!r}")
                conn = self.certs.server_context().wrap_socket(conn, server_side=True)
            elif kind == "quiet":
                if self._buf or select.select([conn], [], [], step[1])[0]:
                    self.faults.append("client spoke before the reply was complete")
            elif kind == "stall":
                while conn.recv(4096):
                    pass
                return conn, True
            elif kind == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return conn, False
        return conn, True

    def join(self):
        self._thread.join(DRIVER_DEADLINE)
        return not self._thread.is_alive()
