#!/usr/bin/python3
"""gattrelay-sim's MQTT front against Debian's mosquitto broker.

Each test starts its own broker on 127.0.0.1 on a free port (with a temporary persistence
directory, so a restart keeps the sessions), its gateways on their own worlds, and a paho client,
and stops them all after. Every wait is on a condition, bounded.
usage: GATTRELAY_SIM=path/to/gattrelay-sim fleet_test.py [TestClass ...]
"""
import base64
import getpass
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as paho
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

SIM = os.environ.get("GATTRELAY_SIM", "")
WAIT = 15.0  # generous: these machines are shared and slow at times
ECHO = "5EC1A5E0-0000-4000-8000-000000000001"
OTHER = "5EC1A5E0-0000-4000-8000-0000000000B2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(test, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Broker:
    """mosquitto on 127.0.0.1:port; restartable on the same port with the same state."""

    def __init__(self, root, passwords=None, certificates=None, persistence=True, dynsec=False):
        self.port = free_port()
        self.config = os.path.join(root, "mosquitto.conf")
        data = os.path.join(root, "data") + "/"
        os.makedirs(data, exist_ok=True)
        # Run as root, mosquitto would become the user "mosquitto", who cannot read our directory.
        lines = [f"listener {self.port} 127.0.0.1", f"user {getpass.getuser()}",
                 f"persistence {'true' if persistence else 'false'}", f"persistence_location {data}"]
        if dynsec:  # clients, roles and ACLs set with ctrl() once it runs; an "admin" to set them
            config = os.path.join(root, "dynsec.json")
            subprocess.run(["mosquitto_ctrl", "dynsec", "init", config, "admin", "admin"], check=True,
                           capture_output=True)
            lines += ["plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
                      f"plugin_opt_config_file {config}"]
        elif passwords:
            pwfile = os.path.join(root, "passwords")
            open(pwfile, "w").close()
            for user, password in passwords.items():
                subprocess.run(["mosquitto_passwd", "-b", pwfile, user, password], check=True)
            lines += ["allow_anonymous false", f"password_file {pwfile}"]
        else:
            lines += ["allow_anonymous true"]
        if certificates:  # a second listener, with TLS, and a third that requires client certificates
            self.tls_port, self.mutual_port = free_port(), free_port()
            for port, required in ((self.tls_port, "false"), (self.mutual_port, "true")):
                lines += [f"listener {port} 127.0.0.1", f"cafile {certificates['ca']}",
                          f"certfile {certificates['cert']}", f"keyfile {certificates['key']}",
                          f"require_certificate {required}"]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(root, "broker.log"), "ab")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=self.log, stderr=self.log)

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0

        wait_until(listening, "the broker to listen")

    def ctrl(self, *command):
        subprocess.run(["mosquitto_ctrl", "-p", str(self.port), "-u", "admin", "-P", "admin", "dynsec", *command],
                       check=True, capture_output=True, timeout=WAIT)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(WAIT)
        self.process = None

    def close(self):
        self.stop()
        self.log.close()


class Gateway:
    """gattrelay-sim --mqtt on a world; its standard error collected."""

    def __init__(self, root, name, world, url, *extra, env=None):
        """With `world` None, no world file: `extra` says what to run on (--replay)."""
        paths = []
        if world is not None:
            paths.append(os.path.join(root, name + ".json"))
            with open(paths[0], "w") as f:
                json.dump(world, f)
        self.stderr = tempfile.NamedTemporaryFile(dir=root, prefix=name + "-", suffix=".err", delete=False)
        self.process = subprocess.Popen([SIM, "--mqtt", url, "--gateway", name, *extra, *paths],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr,
                                        env={**os.environ, **(env or {})})

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode()

    def close(self):
        if self.process.poll() is None:
            self.stop(signal.SIGKILL)
        self.stderr.close()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        status = self.process.wait(WAIT)
        out = self.process.stdout.read() if not self.process.stdout.closed else b""
        self.process.stdout.close()
        return status, out


class Client:
    """A paho MQTT 5 client with a persistent session; every message it gets, in order."""

    def __init__(self, port, *topics, client_id="test-client", credentials=None):
        self.messages = queue.Queue()
        self.seen = []
        self.lock = threading.Lock()
        self.client = paho.Client(client_id=client_id, protocol=paho.MQTTv5)
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        self.topics = topics
        self.client.on_connect = lambda c, u, f, rc, p: [c.subscribe(t, qos=1) for t in self.topics]
        self.client.reconnect_delay_set(0.1, 0.5)
        if credentials:
            self.client.username_pw_set(*credentials)
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 3600
        self.client.connect("127.0.0.1", port, clean_start=False, properties=props)
        self.client.loop_start()

    def publish(self, topic, payload, response=None, correlation=None, retain=False):
        props = None
        if response or correlation:
            props = Properties(PacketTypes.PUBLISH)
            if response:
                props.ResponseTopic = response
            if correlation:
                props.CorrelationData = correlation
        self.client.publish(topic, payload, qos=1, retain=retain, properties=props)

    def take(self, test, what, timeout=WAIT):
        """The first message (after those already taken) that passes `test`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                m = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("timed out waiting for " + what) from None
            self.seen.append(m)
            if test(m):
                return m

    def collect(self, topic, count, what):
        return [self.take(lambda m: m.topic == topic, what).payload for _ in range(count)]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        more = conn.recv(count - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def read_packet(conn):
    """One MQTT packet: its first byte, its remaining length in 7-bit groups, its body."""
    head = read_exactly(conn, 1)
    length, shift = 0, 0
    while True:
        byte = read_exactly(conn, 1)
        head += byte
        length |= (byte[0] & 0x7F) << shift
        shift += 7
        if byte[0] < 0x80:
            return head + read_exactly(conn, length), head


class Relay:
    """Between gateways and a broker, as another broker would behave: `v311_only` answers an MQTT 5
    CONNECT with "unacceptable protocol version" (return code 1), as a 3.1.1-only broker does;
    `takeover` tells the gateway, when the broker ends its connection, that another client took
    the session (DISCONNECT 0x8E), as mosquitto does from 2.0.12 on."""

    def __init__(self, broker_port, v311_only=False, takeover=False):
        self.broker_port, self.v311_only, self.takeover = broker_port, v311_only, takeover
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.levels = []  # each CONNECT's protocol level
        self.sockets = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.sockets.append(conn)
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            packet, head = read_packet(conn)
        except (EOFError, OSError):
            return conn.close()
        level = packet[len(head) + 6]  # after the length-prefixed "MQTT"
        self.levels.append(level)
        if self.v311_only and level == 5:
            conn.sendall(b"\x20\x02\x00\x01")
            return conn.close()
        up = socket.create_connection(("127.0.0.1", self.broker_port))
        self.sockets.append(up)
        up.sendall(packet)

        def pump(source, sink, ended=b""):
            try:
                while data := source.recv(65536):
                    sink.sendall(data)
                sink.sendall(ended)
            except OSError:
                pass
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(conn, up), daemon=True).start()
        pump(up, conn, b"\xe0\x02\x8e\x00" if self.takeover else b"")

    def close(self):
        self.server.close()
        for s in self.sockets:
            s.close()


def retained(port, topic):
    """The retained message on `topic` now, b"" for none."""
    out = subprocess.run(["mosquitto_sub", "-p", str(port), "-t", topic, "-W", "1", "--retained-only",
                          "-C", "1"], capture_output=True, timeout=WAIT)
    return out.stdout.rstrip(b"\n")


def make_certificates(root):
    """A CA of our own and the broker's certificate for 127.0.0.1, signed by it."""
    files = {name: os.path.join(root, name + ".pem")
             for name in ("ca", "ca-key", "cert", "key", "request", "client-cert", "client-key", "client-request")}
    extensions = os.path.join(root, "extensions")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for command in (["req", "-x509", *key, "-keyout", files["ca-key"], "-out", files["ca"], "-days", "2",
                     "-subj", "/CN=gattrelay test CA"],
                    ["req", *key, "-keyout", files["key"], "-out", files["request"], "-subj", "/CN=127.0.0.1"],
                    ["x509", "-req", "-in", files["request"], "-CA", files["ca"], "-CAkey", files["ca-key"],
                     "-CAcreateserial", "-out", files["cert"], "-days", "2", "-extfile", extensions],
                    # The gateway's own, for brokers that require one.
                    ["req", *key, "-keyout", files["client-key"], "-out", files["client-request"], "-subj", "/CN=gw"],
                    ["x509", "-req", "-in", files["client-request"], "-CA", files["ca"], "-CAkey", files["ca-key"],
                     "-CAcreateserial", "-out", files["client-cert"], "-days", "2"]):
        subprocess.run(["openssl", *command], check=True, capture_output=True)
    return files


def echo_world(**extra):
    return {"peripherals": [{"id": ECHO, "writeLimit": 182, "echo": True, **extra}]}


def notes(count, every):
    return [{"after": every * i, "data": base64.b64encode(b"n%03d" % i).decode()} for i in range(count)]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="gattrelay-mqtt-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.gateways = []

    def relay(self, broker, **options):
        r = Relay(broker.port, **options)
        self.addCleanup(r.close)
        return r

    def broker(self, **options):
        broker = Broker(self.root, **options)
        self.addCleanup(broker.close)
        broker.start()
        return broker

    def gateway(self, name, world, port, *extra, url=None, env=None):
        g = Gateway(self.root, name, world, url or f"mqtt://127.0.0.1:{port}", *extra, env=env)
        self.addCleanup(g.close)
        return g

    def client(self, port, *topics, credentials=None):
        c = Client(port, *topics, credentials=credentials)
        self.addCleanup(c.close)
        return c


class Topics(Fixture):
    """Two gateways on different worlds: retained status and peers, echo with results in order."""

    def test_status_peers_and_echo_with_results_in_order(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#", "replies/#")
        a = self.gateway("gw-a", echo_world(), broker.port, "--mqtt-results", "all")
        b = self.gateway("gw-b", {"peripherals": [{"id": OTHER, "writeLimit": 20, "echo": True}]}, broker.port,
                         "--topic-prefix", "fleet/one")
        for prefix, gw, peer, mtu in (("gattrelay", "gw-a", ECHO, 185), ("fleet/one", "gw-b", OTHER, 23)):
            c.client.subscribe(f"{prefix}/#", qos=1)
            wait_until(lambda: json.loads(retained(broker.port, f"{prefix}/{gw}/status") or b"{}").get("state")
                       == "ready", f"{gw}'s status")
            status = json.loads(retained(broker.port, f"{prefix}/{gw}/status"))
            self.assertEqual(status, {"online": True, "state": "ready", "version": status["version"]})
            wait_until(lambda: retained(broker.port, f"{prefix}/{gw}/peers/{peer}"), f"{gw}'s peer")
            self.assertEqual(retained(broker.port, f"{prefix}/{gw}/peers/{peer}"), b'{"mtu":%d}' % mtu)

        base = f"gattrelay/gw-a/peers/{ECHO}"
        # Frames with and without a response topic and correlation data, and one too long.
        sends = [(b"f%02d" % i, None, None) for i in range(10)]
        sends[3] = (b"corr", None, b"\x00id-3")
        sends[5] = (b"resp", "replies/five", b"c5")
        sends.append((b"x" * 183, None, None))
        for payload, response, correlation in sends:
            c.publish(base + "/tx", payload, response, correlation)
        echoes = c.collect(base + "/rx", 10, "the echoes")
        self.assertEqual(echoes, [p for p, _, _ in sends[:10]])
        results = [m for m in c.seen if m.topic in (base + "/tx/result", "replies/five")]
        while len(results) < 11:
            results.append(c.take(lambda m: m.topic in (base + "/tx/result", "replies/five"), "the results"))
        self.assertEqual([m.topic for m in results],
                         [base + "/tx/result"] * 5 + ["replies/five"] + [base + "/tx/result"] * 5)
        self.assertEqual([json.loads(m.payload) for m in results[:10]],
                         [{"accepted": True, "bytes": len(p)} for p, _, _ in sends[:10]])
        self.assertEqual(json.loads(results[10].payload), {"accepted": False, "bytes": 183, "reason": "too_long"})
        correlations = [getattr(m.properties, "CorrelationData", None) for m in results]
        self.assertEqual(correlations[3], b"\x00id-3")
        self.assertEqual(correlations[5], b"c5")
        self.assertEqual(sum(x is not None for x in correlations), 2)
        # A frame for a peer this gateway does not have.
        c.publish(f"gattrelay/gw-a/peers/{OTHER}/tx", b"lost")
        lost = c.take(lambda m: m.topic == f"gattrelay/gw-a/peers/{OTHER}/tx/result", "unknown peer's result")
        self.assertEqual(json.loads(lost.payload), {"accepted": False, "bytes": 4, "reason": "unknown_peer"})

        # An orderly stop: nothing on standard output, the peer cleared, the status offline.
        status, out = a.stop(signal.SIGTERM)
        self.assertEqual((status, out), (0, b""))
        self.assertEqual(retained(broker.port, f"gattrelay/gw-a/status"), b'{"online":false}')
        self.assertEqual(retained(broker.port, base), b"")
        self.assertEqual(b.stop(signal.SIGHUP)[0], 0)


class PeerLoss(Fixture):
    def test_retained_peer_cleared_then_gone_with_reason(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#")
        self.gateway("gw", echo_world(disconnectAt=[1500]), broker.port)
        base = f"gattrelay/gw/peers/{ECHO}"
        c.take(lambda m: m.topic == base and m.payload, "the peer")
        c.take(lambda m: m.topic == base and m.payload == b"", "the peer cleared")
        gone = c.take(lambda m: m.topic.startswith(base + "/"), "the gone message")
        self.assertEqual((gone.topic, gone.payload, gone.retain), (base + "/gone", b'{"reason":"disconnected"}', 0))
        self.assertEqual(retained(broker.port, base), b"")


class LastWill(Fixture):
    def test_killed_gateway_goes_offline_by_its_will_and_its_next_run_clears_its_peers(self):
        broker = self.broker()
        g = self.gateway("gw", echo_world(), broker.port)
        peer = f"gattrelay/gw/peers/{ECHO}"
        wait_until(lambda: retained(broker.port, peer), "the peer")
        g.stop(signal.SIGKILL)
        wait_until(lambda: retained(broker.port, "gattrelay/gw/status") == b'{"online":false}', "the will")
        self.assertTrue(retained(broker.port, peer))  # nobody cleared it
        # The next run of the same gateway, without that peer, clears what the killed one left.
        self.gateway("gw", {"peripherals": []}, broker.port)
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "online again")
        wait_until(lambda: retained(broker.port, peer) == b"", "the stale peer cleared")


class BrokerRestart(Fixture):
    def test_nothing_lost_while_the_broker_restarts(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#")
        world = {"peripherals": [{"id": ECHO, "writeLimit": 182, "echo": True},
                                 {"id": OTHER, "outboxNotifying": True, "notifications": notes(50, 80)}]}
        g = self.gateway("gw", world, broker.port, "-v", "--mqtt-results", "all")
        tx = f"gattrelay/gw/peers/{ECHO}/tx"
        c.take(lambda m: m.topic == f"gattrelay/gw/peers/{OTHER}/rx", "the first notification")
        for i in range(10):
            c.publish(tx, b"before-%d" % i)
        c.take(lambda m: m.topic == tx + "/result", "a first result")
        broker.stop()
        time.sleep(0.3)
        # Published while the broker is away: paho keeps them and sends them when it is back.
        for i in range(10):
            c.publish(tx, b"during-%d" % i)
        time.sleep(1.5)
        broker.start()
        every = [m for m in c.seen]
        wait_until(lambda: (every.extend(drain(c)) or True) and
                   {m.payload for m in every if m.topic == tx[:-3] + "/rx"} >= {b"during-%d" % i for i in range(10)} and
                   {m.payload for m in every if m.topic == f"gattrelay/gw/peers/{OTHER}/rx"} >=
                   {b"n%03d" % i for i in range(50)}, "everything")
        # QoS 1 is at least once: a tx the broker handed over but saw no acknowledgement of before
        # it stopped comes again, and the peer echoes it again; an rx message may come twice, with
        # one result. Every frame is answered and echoed, in the order published; a result comes
        # after its echo.
        wait_until(lambda: (every.extend(drain(c)) or True) and
                   sum(m.topic == tx + "/result" for m in every) >=
                   len({m.payload for m in every if m.topic == tx[:-3] + "/rx"}), "the last results")
        results = [json.loads(m.payload) for m in every if m.topic == tx + "/result"]
        echoes = [m.payload for m in every if m.topic == tx[:-3] + "/rx"]
        self.assertEqual(results, [{"accepted": True, "bytes": 8}] * len(results))
        self.assertEqual(first_of_each(echoes),
                         [b"before-%d" % i for i in range(10)] + [b"during-%d" % i for i in range(10)])
        ticks = [m.payload for m in every if m.topic == f"gattrelay/gw/peers/{OTHER}/rx"]
        self.assertEqual(first_of_each(ticks), [b"n%03d" % i for i in range(50)])
        self.assertIn("lost the broker", g.errors())
        self.assertIn("connected to the broker", g.errors())
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "online again")


def first_of_each(payloads):
    return [p for i, p in enumerate(payloads) if p not in payloads[:i]]


def drain(c):
    out = []
    while True:
        try:
            out.append(c.messages.get_nowait())
        except queue.Empty:
            return out


class Tls(Fixture):
    """mqtts:// to a broker whose certificate our own CA signed; clients on its plain listener."""

    def setUp(self):
        super().setUp()
        self.certificates = make_certificates(self.root)
        self.tls_broker = self.broker(certificates=self.certificates)
        self.url = f"mqtts://127.0.0.1:{self.tls_broker.tls_port}"

    def online(self, gateway):
        return json.loads(retained(self.tls_broker.port, f"gattrelay/{gateway}/status") or b"{}").get("online")

    def test_frames_with_the_given_ca_and_one_line_without_it(self):
        port = self.tls_broker.port
        c = self.client(port, "gattrelay/#")
        g = self.gateway("gw", echo_world(), port, "--mqtt-ca", self.certificates["ca"], url=self.url)
        untrusted = self.gateway("untrusted", echo_world(), port, url=self.url)
        base = f"gattrelay/gw/peers/{ECHO}"
        wait_until(lambda: retained(port, base), "the peer over TLS")
        # Many frames at once, so that several messages share TLS records both ways.
        frames = [b"t%03d" % i for i in range(100)]
        for frame in frames:
            c.publish(base + "/tx", frame)
        self.assertEqual(c.collect(base + "/rx", len(frames), "the echoes"), frames)
        self.assertEqual(g.stop(signal.SIGTERM), (0, b""))
        self.assertEqual(retained(port, "gattrelay/gw/status"), b'{"online":false}')
        self.assertEqual(g.errors(), "")
        # The system's store does not know our CA: one line, and the gateway keeps trying.
        wait_until(untrusted.errors, "the untrusted gateway's line")
        time.sleep(1.5)  # attempts at 0.5 s and 1 s
        self.assertEqual(untrusted.errors().count("\n"), 1, untrusted.errors())
        self.assertIn("cannot connect to the broker", untrusted.errors())
        self.assertIn("the broker's certificate: self-signed certificate in certificate chain", untrusted.errors())
        self.assertIsNone(untrusted.process.poll())
        self.assertIsNone(self.online("untrusted"))

    def test_client_certificates_and_what_a_failed_handshake_says(self):
        port, ca = self.tls_broker.port, self.certificates["ca"]
        mutual = f"mqtts://127.0.0.1:{self.tls_broker.mutual_port}"
        g = self.gateway("gw", echo_world(), port, "--mqtt-ca", ca, "--mqtt-cert", self.certificates["client-cert"],
                         "--mqtt-key", self.certificates["client-key"], "--mqtt-client-id", "site-7", url=mutual)
        wait_until(lambda: self.online("gw"), "online with a client certificate")
        with open(os.path.join(self.root, "broker.log"), "rb") as f:
            self.assertIn(b" as site-7 ", f.read())
        # (gateway, URL, options, what its line says)
        cases = [("nocert", mutual, ["--mqtt-ca", ca], "alert certificate required"),
                 ("name", f"mqtts://localhost:{self.tls_broker.tls_port}", ["--mqtt-ca", ca],
                  "the broker's certificate is not for localhost")]
        failing = [(self.gateway(name, echo_world(), port, *extra, url=url), line) for name, url, extra, line in cases]
        for gateway, line in failing:
            wait_until(lambda: line in gateway.errors(), line + " in " + gateway.errors())
            # (A broker that wants a certificate refuses after TLS 1.3's handshake: the first
            # attempt may end as a bare "Protocol error", which is a second line.)
            self.assertLessEqual(gateway.errors().count("\n"), 2, gateway.errors())
        self.assertEqual(g.errors(), "")
        missing = os.path.join(self.root, "missing.pem")
        out = subprocess.run([SIM, "--mqtt", mutual, "--mqtt-cert", missing, "--mqtt-key", missing],
                             capture_output=True, timeout=WAIT)
        self.assertEqual((out.returncode, out.stderr.decode()),
                         (2, f"gattrelay-sim: cannot read the certificate file '{missing}': No such file or directory\n"))

    def test_the_system_store_reconnects_after_a_broker_restart(self):
        # SSL_CERT_FILE puts our CA into what OpenSSL takes as the system's store.
        g = self.gateway("gw", echo_world(), self.tls_broker.port, url=self.url,
                         env={"SSL_CERT_FILE": self.certificates["ca"]})
        wait_until(lambda: self.online("gw"), "online over TLS")
        self.tls_broker.stop()
        self.tls_broker.start()
        wait_until(lambda: self.online("gw"), "online again after the restart")
        lines = g.errors().splitlines()
        self.assertIn("lost the broker", lines[0])
        self.assertIn("connected to the broker", lines[-1])
        self.assertFalse([line for line in lines if "cannot connect" in line], lines)  # no TLS failure


class Failures(Fixture):
    def test_bad_command_lines_are_one_line_and_status_2(self):
        cases = ["http://127.0.0.1", "mqtt://", "mqtt://host:0", "mqtt://host:99999", "mqtt://host/path",
                 "mqtt://[::1", "mqtt://us%zzer@host"]
        for url in cases:
            with self.subTest(url=url):
                out = subprocess.run([SIM, "--mqtt", url], capture_output=True, timeout=WAIT)
                self.assertEqual((out.returncode, out.stdout), (2, b""))
                self.assertEqual(out.stderr.count(b"\n"), 1)
        for args in (["--gateway", "a.b"], ["--gateway", "x" * 65], ["--topic-prefix", "a/+"],
                     ["--mqtt-qos", "2"], ["--mqtt-secret", "1"]):
            with self.subTest(args=args):
                out = subprocess.run([SIM, "--mqtt", "mqtt://127.0.0.1", *args], capture_output=True, timeout=WAIT)
                self.assertEqual((out.returncode, out.stdout, out.stderr.count(b"\n")), (2, b"", 1))
        out = subprocess.run([SIM, "--gateway", "gw"], capture_output=True, timeout=WAIT)
        self.assertEqual((out.returncode, out.stderr.count(b"\n")), (2, 1))
        missing = os.path.join(self.root, "missing.pem")
        out = subprocess.run([SIM, "--mqtt", "mqtts://127.0.0.1", "--mqtt-ca", missing], capture_output=True,
                             timeout=WAIT)
        self.assertEqual((out.returncode, out.stdout), (2, b""))
        self.assertEqual(out.stderr.decode(), f"gattrelay-sim: cannot read the CA file '{missing}': "
                                              "No such file or directory\n")

    def test_unreachable_broker_is_retried_until_it_comes(self):
        broker = Broker(self.root)
        self.addCleanup(broker.close)
        g = self.gateway("gw", echo_world(), broker.port)
        wait_until(lambda: "cannot reach the broker" in g.errors(), "the first failure")
        time.sleep(1.5)
        self.assertEqual(g.errors().count("\n"), 1)  # one line, however many attempts
        self.assertIsNone(g.process.poll())
        broker.start()
        wait_until(lambda: b'"state":"ready"' in retained(broker.port, "gattrelay/gw/status"), "online")
        self.assertIn("connected to the broker", g.errors())

    def test_a_broker_without_mqtt_5_gets_3_1_1(self):
        broker = self.broker()
        relay = self.relay(broker, v311_only=True)
        c = self.client(broker.port, "gattrelay/#")
        g = self.gateway("gw", echo_world(), broker.port, url=f"mqtt://127.0.0.1:{relay.port}")
        base = f"gattrelay/gw/peers/{ECHO}"
        wait_until(lambda: retained(broker.port, base), "the peer")
        c.publish(base + "/tx", b"hello")
        self.assertEqual(c.take(lambda m: m.topic == base + "/rx", "the echo").payload, b"hello")
        self.assertEqual(relay.levels, [5, 4])
        self.assertEqual(g.errors(), "")

    def test_refused_login_says_so_once_and_retries(self):
        broker = self.broker(passwords={"relay": "right"})
        bad = self.gateway("bad", echo_world(), broker.port, url=f"mqtt://relay:wrong@127.0.0.1:{broker.port}")
        good = self.gateway("good", echo_world(), broker.port, url=f"mqtt://relay@127.0.0.1:{broker.port}",
                            env={"GATTRELAY_MQTT_PASSWORD": "right"})
        wait_until(lambda: "refused the connection" in bad.errors(), "the refusal")
        self.assertNotIn("wrong", bad.errors())
        time.sleep(2)  # several attempts: 0.5 s, then 1 s
        self.assertEqual(bad.errors().count("\n"), 2)
        self.assertIn("the password in the --mqtt URL can be read by every user of this machine; use "
                      "--mqtt-password-file", bad.errors().splitlines()[0])
        self.assertIsNone(bad.process.poll())
        with open(os.path.join(self.root, "broker.log"), "rb") as f:
            log = f.read()
        self.assertGreaterEqual(log.count(b"not authorised"), 2)
        sub = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-u", "relay", "-P", "right", "-t",
                              "gattrelay/good/status", "-W", "5", "-C", "1"], capture_output=True, timeout=WAIT)
        self.assertIn(b'"online":true', sub.stdout)
        self.assertEqual(good.errors(), "")

    def test_password_files(self):
        broker = self.broker(passwords={"relay": "right"})
        url = f"mqtt://relay@127.0.0.1:{broker.port}"
        path = os.path.join(self.root, "password")
        with open(path, "w") as f:
            f.write("right\nthe first line only\n")
        os.chmod(path, 0o644)
        missing = os.path.join(self.root, "missing")
        for args, line in (([url, "--mqtt-password-file", path],
                            f"the password file '{path}' is readable by other users (chmod o-r it)"),
                           ([url, "--mqtt-password-file", missing],
                            f"cannot read the password file '{missing}': No such file or directory"),
                           ([f"mqtt://127.0.0.1:{broker.port}", "--mqtt-password-file", path],
                            "--mqtt-password-file needs a user in the URL")):
            with self.subTest(line=line):
                out = subprocess.run([SIM, "--mqtt", *args], capture_output=True, timeout=WAIT)
                self.assertEqual((out.returncode, out.stdout), (2, b""))
                self.assertEqual(out.stderr.decode().count("\n"), 1)
                self.assertIn(line, out.stderr.decode())
        os.chmod(path, 0o640)
        g = self.gateway("gw", echo_world(), broker.port, "--mqtt-password-file", path, url=url)
        sub = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-u", "relay", "-P", "right", "-t",
                              "gattrelay/gw/status", "-W", "5", "-C", "1"], capture_output=True, timeout=WAIT)
        self.assertIn(b'"online":true', sub.stdout)
        self.assertEqual(g.errors(), "")

    def test_every_address_of_the_broker_host_is_tried(self):
        # The host name resolves to ::1, where nothing listens, then to 127.0.0.1, the broker: a
        # private /etc/hosts in a mount namespace of the gateway's own.
        hosts = os.path.join(self.root, "hosts")
        with open(hosts, "w") as f:
            f.write("::1 broker.test\n127.0.0.1 broker.test\n")
        probe = subprocess.run(["unshare", "-rm", "sh", "-c", f"mount --bind {hosts} /etc/hosts"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespaces here: " + probe.stderr.decode().strip())
        broker = self.broker()
        path = os.path.join(self.root, "w.json")
        with open(path, "w") as f:
            json.dump(echo_world(), f)
        err = open(os.path.join(self.root, "unshared.err"), "w+b")
        self.addCleanup(err.close)
        process = subprocess.Popen(["unshare", "-rm", "sh", "-c", f'mount --bind {hosts} /etc/hosts && exec "$@"', "-",
                                    SIM, "--mqtt", f"mqtt://broker.test:{broker.port}", "--gateway", "gw", path],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: (process.kill(), process.wait()))
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "online")
        err.seek(0)
        self.assertEqual(err.read(), b"")
        with open(os.path.join(self.root, "broker.log"), "rb") as f:
            # No probe connection: the only one that sent nothing is the fixture's, that saw the broker listen.
            self.assertEqual(f.read().count(b"<unknown> closed its connection"), 1)


class TxRefusals(Fixture):
    """What a tx message gets when it is not a frame to write."""

    def test_refused_messages_are_answered_where_they_came_and_never_written(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#", "app/#")
        self.gateway("gw", echo_world(), broker.port)
        base = "gattrelay/gw/peers/"
        wait_until(lambda: retained(broker.port, base + ECHO), "the peer")
        # (peer level, payload, response topic, where the outcome goes, its reason or None for accepted)
        cases = [
            (ECHO.lower(), b"low", None, base + ECHO.lower() + "/tx/result", None),
            ("not-a-peer", b"x", None, base + "not-a-peer/tx/result", "bad_id"),
            (ECHO, b"", None, base + ECHO + "/tx/result", "bad_data"),
            (ECHO, b"r1", f"{base}{OTHER}/tx", base + ECHO + "/tx/result", "bad_response_topic"),
            (ECHO, b"r2", "gattrelay/gw/status", base + ECHO + "/tx/result", "bad_response_topic"),
            (ECHO, b"r3", "app/replies", "app/replies", None),
            (ECHO, b"x" * 20000, None, base + ECHO + "/tx/result", "too_long"),
        ]
        for level, payload, response, _, _ in cases:
            c.publish(base + level + "/tx", payload, response, b"corr")
        # Over the largest packet the gateway takes: the broker drops it for the gateway.
        c.publish(base + ECHO + "/tx", b"y" * 200_000)
        # Written, and not answered: its message asks for no answer.
        c.publish(base + ECHO + "/tx", b"quiet")
        c.publish(base + ECHO + "/tx", b"last", correlation=b"end")
        topics = {where for _, _, _, where, _ in cases}
        results = []
        while not results or results[-1][1] != {"accepted": True, "bytes": 4}:
            m = c.take(lambda m: m.topic in topics, "the outcomes")
            results.append((m.topic, json.loads(m.payload), getattr(m.properties, "CorrelationData", None)))
        expected = [(where, {"accepted": True, "bytes": len(payload)} if reason is None else
                     {"accepted": False, "bytes": len(payload), "reason": reason}, b"corr")
                    for _, payload, _, where, reason in cases]
        expected.append((base + ECHO + "/tx/result", {"accepted": True, "bytes": 4}, b"end"))
        self.assertCountEqual(results, expected)
        c.take(lambda m: m.topic == base + ECHO + "/rx" and m.payload == b"last", "the last echo")
        echoes = [m for m in c.seen if m.topic == base + ECHO + "/rx"]
        self.assertEqual([m.payload for m in echoes], [b"low", b"r3", b"quiet", b"last"])
        # Each rx message numbered in its peer's connection: a gap or a repeat shows.
        self.assertEqual([m.properties.UserProperty for m in echoes], [[("seq", str(n))] for n in range(1, 5)])

    def test_a_retained_tx_is_never_written(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#")
        tx = f"gattrelay/gw/peers/{ECHO}/tx"
        c.publish(tx, b"UNLOCK", retain=True)
        wait_until(lambda: retained(broker.port, tx) == b"UNLOCK", "the retained tx")
        # MQTT 5: the broker never sends it, on the first connection or after a restart.
        g = self.gateway("gw", echo_world(), broker.port)
        wait_until(lambda: retained(broker.port, tx[:-3]), "the peer")
        broker.stop()
        broker.start()
        wait_until(lambda: "connected to the broker" in g.errors(), "the gateway back")
        c.publish(tx, b"now")
        c.take(lambda m: m.topic == tx[:-3] + "/rx", "the live frame's echo")
        self.assertEqual([m.payload for m in c.seen if m.topic == tx[:-3] + "/rx"], [b"now"])
        g.stop()
        # MQTT 3.1.1 has no retain handling: the broker sends it flagged, and it is refused.
        # (Published live, a retained message is a command like any other, and written.)
        old = f"gattrelay/old/peers/{ECHO}/tx"
        c.publish(old, b"UNLOCK", retain=True)
        wait_until(lambda: retained(broker.port, old) == b"UNLOCK", "the retained tx")
        relay = self.relay(broker, v311_only=True)
        self.gateway("old", echo_world(), broker.port, url=f"mqtt://127.0.0.1:{relay.port}")
        result = c.take(lambda m: m.topic == old + "/result", "the retained tx's outcome")
        self.assertEqual(json.loads(result.payload), {"accepted": False, "bytes": 6, "reason": "retained"})
        self.assertEqual(relay.levels[:2], [5, 4])
        c.publish(old, b"live")
        self.assertEqual(c.take(lambda m: m.topic == old[:-3] + "/rx", "the live echo").payload, b"live")


class Republish(Fixture):
    def test_a_broker_without_persistence_gets_status_and_peers_again(self):
        broker = self.broker(persistence=False)
        g = self.gateway("gw", echo_world(), broker.port)
        peer = f"gattrelay/gw/peers/{ECHO}"
        wait_until(lambda: retained(broker.port, peer), "the peer")
        broker.stop()
        broker.start()
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "the status again")
        wait_until(lambda: retained(broker.port, peer) == b'{"mtu":185}', "the peer again")
        self.assertIn("connected to the broker", g.errors())

    def test_a_false_retained_status_is_replaced(self):
        broker = self.broker()
        self.gateway("gw", echo_world(), broker.port)
        status = "gattrelay/gw/status"
        wait_until(lambda: b'"online":true' in retained(broker.port, status), "online")
        subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-r", "-t", status, "-m", '{"online":false}'],
                       check=True, timeout=WAIT)
        wait_until(lambda: b'"online":true' in retained(broker.port, status), "online again")


class Takeover(Fixture):
    """Two gateways of one name: one keeps the session, the other says so once and waits."""

    LINE = "another client took the session gattrelay/gw (probably a second gateway named gw)"

    def test_mosquitto_as_it_is_closes_the_older_connection_without_a_word(self):
        broker = self.broker()
        a = self.gateway("gw", echo_world(), broker.port)
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "the first gateway")
        b = self.gateway("gw", echo_world(), broker.port)
        wait_until(lambda: self.LINE in a.errors() + b.errors(), "the takeover said")
        said, kept = (a, b) if self.LINE in a.errors() else (b, a)
        time.sleep(2)  # the gateway that said it waits; the other keeps the session
        self.assertEqual((said.errors() + kept.errors()).count(self.LINE), 1, said.errors() + kept.errors())
        with open(os.path.join(self.root, "broker.log"), "rb") as f:
            connections = f.read().count(b"New client connected")
        time.sleep(2)
        with open(os.path.join(self.root, "broker.log"), "rb") as f:
            self.assertEqual(f.read().count(b"New client connected"), connections)
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "online")
        self.assertTrue(retained(broker.port, f"gattrelay/gw/peers/{ECHO}"))

    def test_a_broker_that_says_0x8e(self):
        broker = self.broker()
        relay = self.relay(broker, takeover=True)
        a = self.gateway("gw", echo_world(), broker.port, url=f"mqtt://127.0.0.1:{relay.port}")
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "the first gateway")
        b = self.gateway("gw", echo_world(), broker.port)
        wait_until(lambda: self.LINE in a.errors(), "the takeover said")
        time.sleep(2)  # no second attempt within a minute
        self.assertEqual(len(relay.levels), 1)
        self.assertEqual(a.errors().count("\n"), 1, a.errors())
        self.assertEqual(b.errors(), "")
        wait_until(lambda: b'"online":true' in retained(broker.port, "gattrelay/gw/status"), "online")


class Refusals(Fixture):
    """A broker whose ACLs refuse the gateway's rx messages and its subscription to its status."""

    def test_each_refusal_said_once_and_refused_frames_counted(self):
        broker = self.broker(dynsec=True)
        for command in (["createClient", "relay", "-p", "r"], ["createRole", "gw"],
                        ["addRoleACL", "gw", "publishClientSend", "gattrelay/gw/#", "allow", "1"],
                        ["addRoleACL", "gw", "publishClientSend", "gattrelay/gw/peers/+/rx", "deny", "5"],
                        ["addRoleACL", "gw", "subscribePattern", "gattrelay/gw/peers/#", "allow", "1"],
                        ["addClientRole", "relay", "gw"],
                        ["createClient", "app", "-p", "a"], ["createRole", "app"],
                        ["addRoleACL", "app", "subscribePattern", "#", "allow", "1"], ["addClientRole", "app", "app"]):
            broker.ctrl(*command)
        world = {"peripherals": [{"id": OTHER, "outboxNotifying": True, "notifications": notes(5, 50)}]}
        g = self.gateway("gw", world, broker.port, "--mqtt-password-file", self.password_file("r"),
                         url=f"mqtt://relay@127.0.0.1:{broker.port}")
        rx = f"gattrelay/gw/peers/{OTHER}/rx"
        refusals = [f"the broker refused a message to {rx}: Not authorized",
                    "the broker refused the subscription to gattrelay/gw/status: Not authorized"]
        wait_until(lambda: all(line in g.errors() for line in refusals), "the refusals")
        time.sleep(1)  # the last notification is due at 200 ms
        # The next connection's status counts the frames refused; the subscription is refused
        # again, and not said again.
        broker.stop()
        broker.start()
        status = lambda: subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-u", "app", "-P", "a", "-t",
                                         "gattrelay/gw/status", "-W", "2", "-C", "1"],
                                        capture_output=True, timeout=WAIT).stdout
        wait_until(lambda: b'"dropped":5,"online":true' in status(), "the status counting the refused frames")
        for line in refusals:
            self.assertEqual(g.errors().count(line), 1, g.errors())

    def password_file(self, password):
        path = os.path.join(self.root, "password")
        with open(path, "w") as f:
            f.write(password + "\n")
        os.chmod(path, 0o600)
        return path

class Conventions(Fixture):
    def test_counters_on_stats(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#")
        # Each frame's first attempt fails: three retried writes, none failed.
        world = echo_world(writeFailures={"firstAttemptsOfEachFrame": 1})
        self.gateway("gw", world, broker.port, "--mqtt-stats", "1")
        tx = f"gattrelay/gw/peers/{ECHO}/tx"
        wait_until(lambda: retained(broker.port, tx[:-3]), "the peer")
        for i in range(3):
            c.publish(tx, b"s%d" % i)
        stats = c.take(lambda m: m.topic == "gattrelay/gw/stats" and json.loads(m.payload)["frames_out"] == 3,
                       "counters with the three echoes")
        counters = json.loads(stats.payload)
        self.assertEqual((stats.retain, stats.qos), (0, 0))
        self.assertEqual({k: v for k, v in counters.items() if k != "uptime"},
                         {"backlog_bytes": 0, "dropped": 0, "frames_in": 3, "frames_out": 3, "peers": 1,
                          "reconnections": 0, "writes_failed": 0, "writes_retried": 3})
        self.assertGreaterEqual(counters["uptime"], 1)

    def test_session_expiry_decides_what_a_gateway_away_gets(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#")
        # (gateway, options, whether the frame published while it was away reaches it)
        for name, extra, kept in (("clean", ["--mqtt-session-expiry", "0"], False), ("kept", [], True)):
            with self.subTest(name=name):
                tx = f"gattrelay/{name}/peers/{ECHO}/tx"
                g = self.gateway(name, echo_world(), broker.port, *extra)
                wait_until(lambda: retained(broker.port, tx[:-3]), "the peer")
                g.stop(signal.SIGKILL)
                wait_until(lambda: retained(broker.port, f"gattrelay/{name}/status") == b'{"online":false}',
                           "the will")
                c.publish(tx, b"queued", correlation=b"queued")
                self.gateway(name, echo_world(), broker.port, *extra)
                wait_until(lambda: b'"state":"ready"' in retained(broker.port, f"gattrelay/{name}/status"), "back")
                c.publish(tx, b"live")
                c.take(lambda m: m.topic == tx[:-3] + "/rx" and m.payload == b"live", "the live echo")
                # Its outcome (written, or not_ready when it came before the peer) comes before that echo.
                answered = [m for m in c.seen if m.topic == tx + "/result" and
                            getattr(m.properties, "CorrelationData", None) == b"queued"]
                self.assertEqual(len(answered), 1 if kept else 0)


class Record(Fixture):
    """--record on an MQTT session; the recording replayed (--replay) to the same messages."""

    def session(self, broker, name, world, *extra):
        """Four frames, one at a time: each fails once and goes on its retry; the peer drops after
        the third and comes back for the fourth; then SIGTERM. The messages from the first frame on,
        with the gateway's name as "GW"."""
        c = Client(broker.port, f"gattrelay/{name}/#", client_id=f"client-{name}")
        self.addCleanup(c.close)
        g = self.gateway(name, world, broker.port, "--mqtt-results", "all", *extra)
        peer = f"gattrelay/{name}/peers/{ECHO}"
        wait_until(lambda: retained(broker.port, peer), "the peer")
        first = len(c.seen) + c.messages.qsize()
        for n in range(4):
            if n == 3:
                c.take(lambda m: m.topic == peer and m.payload, "the peer back")
            c.publish(peer + "/tx", b"frame %d" % n)
            c.take(lambda m: m.topic == peer + "/tx/result", f"frame {n}'s result")
            c.take(lambda m: m.topic == peer + "/rx", f"frame {n}'s echo")
        self.assertEqual(g.stop(signal.SIGTERM), (0, b""))
        c.take(lambda m: m.topic == f"gattrelay/{name}/status" and m.payload == b'{"online":false}', "offline")
        self.assertEqual(g.errors(), "")
        return [(m.topic.replace(f"/{name}/", "/GW/"), m.payload) for m in c.seen[first:]]

    def test_a_recorded_session_replays_to_the_same_messages(self):
        broker = self.broker()
        recording = os.path.join(self.root, "session.jsonl")
        world = echo_world(writeFailures={"firstAttemptsOfEachFrame": 1}, delays={"write": 5},
                           disconnectAfterWrites=6, readvertiseAfter=300)
        recorded = self.session(broker, "recorder", world, "--record", recording)
        with open(recording) as f:
            events = [json.loads(line).get("event") for line in f]
        self.assertEqual((events.count("write"), events.count("disconnect")), (8, 1))
        replayed = self.session(broker, "replayer", None, "--replay", recording)
        self.assertEqual(replayed, recorded)
        self.assertIn(("gattrelay/GW/peers/" + ECHO + "/gone", b'{"reason":"disconnected"}'), recorded)


if __name__ == "__main__":
    unittest.main()
