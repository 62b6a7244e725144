"""A mail server for daemon tests: aiosmtpd with STARTTLS and PLAIN/LOGIN/CRAM-MD5 on a free port
of 127.0.0.1, with a throw-away CA. Usage: mail_recorder.py DIR [PORT]

Writes DIR/ca.pem (the CA to trust), then DIR/port (the port, once listening), and for every
delivered message DIR/mail-N.eml (the message as received) and DIR/mail-N.env (the envelope:
"from <addr>" and one "to <addr>" line per recipient), each file renamed into place whole.
Without PORT it takes a free port. Runs until SIGTERM or SIGINT."""

import os
import shutil
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_testlib  # noqa: E402


def write_whole(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


class FileRecorder(smtp_testlib.Recorder):
    def __init__(self, out):
        super().__init__()
        self.out = out

    async def handle_DATA(self, server, session, envelope):
        n = len(self.envelopes) + 1
        env = "from %s\n" % envelope.mail_from + "".join("to %s\n" % r for r in envelope.rcpt_tos)
        write_whole(os.path.join(self.out, "mail-%d.env" % n), env.encode())
        write_whole(os.path.join(self.out, "mail-%d.eml" % n), envelope.original_content)
        return await super().handle_DATA(server, session, envelope)


def main():
    out = sys.argv[1]
    certs = smtp_testlib.Certs()
    shutil.copy(certs.ca, os.path.join(out, "ca.pem"))
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    controller, _ = smtp_testlib.start_server(certs, "starttls", handler=FileRecorder(out),
                                              bind_port=port)
    write_whole(os.path.join(out, "port"), str(controller.port).encode())
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    controller.stop()
    certs.close()


if __name__ == "__main__":
    main()
