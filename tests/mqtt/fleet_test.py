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

    def __init__(self, root, passwords=None, certificates=None):
        self.port = free_port()
        self.config = os.path.join(root, "mosquitto.conf")
        data = os.path.join(root, "data") + "/"
        os.makedirs(data, exist_ok=True)
        # Run as root, mosquitto would become the user "mosquitto", who cannot read our directory.
        lines = [f"listener {self.port} 127.0.0.1", f"user {getpass.getuser()}", "persistence true",
                 f"persistence_location {data}"]
        if passwords:
            pwfile = os.path.join(root, "passwords")
            open(pwfile, "w").close()
            for user, password in passwords.items():
                subprocess.run(["mosquitto_passwd", "-b", pwfile, user, password], check=True)
            lines += ["allow_anonymous false", f"password_file {pwfile}"]
        else:
            lines += ["allow_anonymous true"]
        if certificates:  # a second listener, with TLS
            self.tls_port = free_port()
            lines += [f"listener {self.tls_port} 127.0.0.1", f"cafile {certificates['ca']}",
                      f"certfile {certificates['cert']}", f"keyfile {certificates['key']}"]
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
        path = os.path.join(root, name + ".json")
        with open(path, "w") as f:
            json.dump(world, f)
        self.stderr = open(os.path.join(root, name + ".err"), "w+b")
        self.process = subprocess.Popen([SIM, "--mqtt", url, "--gateway", name, *extra, path],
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

    def __init__(self, port, *topics, client_id="test-client"):
        self.messages = queue.Queue()
        self.seen = []
        self.lock = threading.Lock()
        self.client = paho.Client(client_id=client_id, protocol=paho.MQTTv5)
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        self.topics = topics
        self.client.on_connect = lambda c, u, f, rc, p: [c.subscribe(t, qos=1) for t in self.topics]
        self.client.reconnect_delay_set(0.1, 0.5)
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 3600
        self.client.connect("127.0.0.1", port, clean_start=False, properties=props)
        self.client.loop_start()

    def publish(self, topic, payload, response=None, correlation=None):
        props = None
        if response or correlation:
            props = Properties(PacketTypes.PUBLISH)
            if response:
                props.ResponseTopic = response
            if correlation:
                props.CorrelationData = correlation
        self.client.publish(topic, payload, qos=1, properties=props)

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


def retained(port, topic):
    """The retained message on `topic` now, b"" for none."""
    out = subprocess.run(["mosquitto_sub", "-p", str(port), "-t", topic, "-W", "1", "--retained-only",
                          "-C", "1"], capture_output=True, timeout=WAIT)
    return out.stdout.rstrip(b"\n")


def make_certificates(root):
    """A CA of our own and the broker's certificate for 127.0.0.1, signed by it."""
    files = {name: os.path.join(root, name + ".pem") for name in ("ca", "ca-key", "cert", "key", "request")}
    extensions = os.path.join(root, "extensions")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for command in (["req", "-x509", *key, "-keyout", files["ca-key"], "-out", files["ca"], "-days", "2",
                     "-subj", "/CN=gattrelay test CA"],
                    ["req", *key, "-keyout", files["key"], "-out", files["request"], "-subj", "/CN=127.0.0.1"],
                    ["x509", "-req", "-in", files["request"], "-CA", files["ca"], "-CAkey", files["ca-key"],
                     "-CAcreateserial", "-out", files["cert"], "-days", "2", "-extfile", extensions]):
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

    def broker(self, **options):
        broker = Broker(self.root, **options)
        self.addCleanup(broker.close)
        broker.start()
        return broker

    def gateway(self, name, world, port, *extra, url=None, env=None):
        g = Gateway(self.root, name, world, url or f"mqtt://127.0.0.1:{port}", *extra, env=env)
        self.addCleanup(g.close)
        return g

    def client(self, port, *topics):
        c = Client(port, *topics)
        self.addCleanup(c.close)
        return c


class Topics(Fixture):
    """Two gateways on different worlds: retained status and peers, echo with results in order."""

    def test_status_peers_and_echo_with_results_in_order(self):
        broker = self.broker()
        c = self.client(broker.port, "gattrelay/#", "replies/#")
        a = self.gateway("gw-a", echo_world(), broker.port)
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
        g = self.gateway("gw", world, broker.port, "-v")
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
        self.assertIsNone(untrusted.process.poll())
        self.assertIsNone(self.online("untrusted"))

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
        # Every mosquitto speaks MQTT 5, so this listener answers as a 3.1.1-only broker does: an
        # MQTT 5 CONNECT gets "unacceptable protocol version" (return code 1); a 3.1.1 one is accepted.
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)
        levels = []

        def read_exactly(conn, count):
            data = b""
            while len(data) < count:
                more = conn.recv(count - len(data))
                if not more:
                    raise EOFError
                data += more
            return data

        def serve():
            connections = []
            while len(levels) < 2:
                conn, _ = server.accept()
                connections.append(conn)
                try:
                    read_exactly(conn, 1)  # CONNECT's first byte
                    length, shift = 0, 0
                    while True:  # the remaining length, 7 bits at a time
                        byte = read_exactly(conn, 1)[0]
                        length |= (byte & 0x7F) << shift
                        shift += 7
                        if byte < 0x80:
                            break
                    levels.append(read_exactly(conn, length)[6])  # after the length-prefixed "MQTT"
                    conn.sendall(b"\x20\x02\x00" + (b"\x01" if levels[-1] == 5 else b"\x00"))
                except EOFError:
                    pass  # the gateway's reachability probe
            time.sleep(WAIT)  # holds the accepted connection until the test ends
            for conn in connections:
                conn.close()

        threading.Thread(target=serve, daemon=True).start()
        g = self.gateway("gw", echo_world(), server.getsockname()[1])
        wait_until(lambda: len(levels) == 2, "a second CONNECT")
        self.assertEqual(levels, [5, 4])
        self.assertEqual(g.errors(), "")

    def test_refused_login_says_so_once_and_retries(self):
        broker = self.broker(passwords={"relay": "right"})
        bad = self.gateway("bad", echo_world(), broker.port, url=f"mqtt://relay:wrong@127.0.0.1:{broker.port}")
        good = self.gateway("good", echo_world(), broker.port, url=f"mqtt://relay@127.0.0.1:{broker.port}",
                            env={"GATTRELAY_MQTT_PASSWORD": "right"})
        wait_until(lambda: "refused the connection" in bad.errors(), "the refusal")
        self.assertNotIn("wrong", bad.errors())
        time.sleep(2)  # several attempts: 0.5 s, then 1 s
        self.assertEqual(bad.errors().count("\n"), 1)
        self.assertIsNone(bad.process.poll())
        with open(os.path.join(self.root, "broker.log"), "rb") as f:
            log = f.read()
        self.assertGreaterEqual(log.count(b"not authorised"), 2)
        sub = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-u", "relay", "-P", "right", "-t",
                              "gattrelay/good/status", "-W", "5", "-C", "1"], capture_output=True, timeout=WAIT)
        self.assertIn(b'"online":true', sub.stdout)
        self.assertEqual(good.errors(), "")


if __name__ == "__main__":
    unittest.main()
