#!/usr/bin/python3
"""One login by a real client of the standard library, from a given source
address: imap (LOGIN), imap-tls (STARTTLS, then LOGIN), imap-plain
(AUTHENTICATE PLAIN), pop3 (USER and PASS), pop3-tls (STLS, then USER and
PASS), pop3-plain (AUTH PLAIN), smtp (AUTH PLAIN), smtp-login (AUTH LOGIN)
or ftp; imap-repeat makes COUNT LOGINs on one connection, as one client
that tries several passwords before it hangs up. LOGIN sends the user name quoted, so it may hold spaces and quotes;
the SASL PLAIN forms carry any bytes in it, a line feed among them, as a
hostile client sends them. TLS takes any certificate: the server's is the
test's own.

    client.py PROTOCOL SOURCE SERVER USER PASSWORD
    client.py imap-repeat SOURCE SERVER USER PASSWORD COUNT
    client.py connect SOURCE SERVER PORT

Exit 0: logged in. Exit 1: the server refused the login. Exit 2: anything
else (no answer, a protocol error), with the cause on standard error.
connect only opens a TCP connection: exit 0 when it is accepted, 124 when
nothing answers within 3 seconds, 1 when it is refused.
"""
import base64
import ftplib
import imaplib
import poplib
import smtplib
import socket
import ssl
import sys

TIMEOUT = 40


def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class IMAP(imaplib.IMAP4):
    def __init__(self, source, host):
        self.source = source
        super().__init__(host, 143, timeout=TIMEOUT)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, (self.source, 0))


class POP3(poplib.POP3):
    def __init__(self, source, host):
        self.source = source
        super().__init__(host, 110, timeout=TIMEOUT)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, (self.source, 0))


def imap(source, server, user, password, tls=False):
    client = IMAP(source, server)
    if tls:
        client.starttls(ssl_context=tls_context())
    try:
        client.login(client._quote(user), password)
    except imaplib.IMAP4.abort:
        raise
    except imaplib.IMAP4.error:
        return 1
    client.logout()
    return 0


def imap_repeat(source, server, user, password, count):
    client = IMAP(source, server)
    refused = 0
    for _ in range(int(count)):
        try:
            client.login(client._quote(user), password)
        except imaplib.IMAP4.abort:
            raise
        except imaplib.IMAP4.error:
            refused += 1
            continue
        break
    client.logout()
    return 1 if refused == int(count) else 0


def imap_plain(source, server, user, password):
    client = IMAP(source, server)
    response = b"\0" + user.encode() + b"\0" + password.encode()
    try:
        client.authenticate("PLAIN", lambda _: response)
    except imaplib.IMAP4.abort:
        raise
    except imaplib.IMAP4.error:
        return 1
    client.logout()
    return 0


def pop3(source, server, user, password, tls=False):
    client = POP3(source, server)
    if tls:
        client.stls(context=tls_context())
    try:
        client.user(user)
        client.pass_(password)
    except poplib.error_proto:
        return 1
    client.quit()
    return 0


def pop3_plain(source, server, user, password):
    client = POP3(source, server)
    response = base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode())
    try:
        client._shortcmd("AUTH PLAIN " + response.decode())
    except poplib.error_proto:
        return 1
    client.quit()
    return 0


def smtp(source, server, user, password, mechanism="PLAIN"):
    client = smtplib.SMTP(server, 25, timeout=TIMEOUT, source_address=(source, 0))
    client.ehlo("client.fxe2e.test")
    client.user, client.password = user, password
    method = {"PLAIN": client.auth_plain, "LOGIN": client.auth_login}[mechanism]
    try:
        client.auth(mechanism, method, initial_response_ok=mechanism == "PLAIN")
    except smtplib.SMTPAuthenticationError:
        return 1
    client.quit()
    return 0


def ftp(source, server, user, password):
    client = ftplib.FTP(timeout=TIMEOUT, source_address=(source, 0))
    client.connect(server, 21)
    try:
        client.login(user, password)
    except ftplib.error_perm:
        return 1
    client.quit()
    return 0


def connect(source, server, port):
    try:
        socket.create_connection((server, int(port)), 3, (source, 0)).close()
    except socket.timeout:
        return 124
    except OSError as error:
        print(f"connect from {source} to port {port}: {error!r}", file=sys.stderr)
        return 1
    return 0


def main():
    if sys.argv[1] == "connect":
        return connect(*sys.argv[2:5])
    protocol, source, server, user, password = sys.argv[1:6]
    if protocol == "imap-repeat":
        return imap_repeat(source, server, user, password, sys.argv[6])
    run = {
        "imap": imap,
        "imap-tls": lambda *a: imap(*a, tls=True),
        "imap-plain": imap_plain,
        "pop3": pop3,
        "pop3-tls": lambda *a: pop3(*a, tls=True),
        "pop3-plain": pop3_plain,
        "smtp": smtp,
        "smtp-login": lambda *a: smtp(*a, mechanism="LOGIN"),
        "ftp": ftp,
    }[protocol]
    try:
        return run(source, server, user, password)
    except (OSError, EOFError, imaplib.IMAP4.error, smtplib.SMTPException, ftplib.Error,
            poplib.error_proto) as error:
        print(f"{protocol} from {source}: {error!r}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
