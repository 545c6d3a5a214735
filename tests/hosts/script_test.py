#!/usr/bin/env python3
"""scripts/hosts itself: what up makes (namespaces on a bridge, addresses, a private /dev/shm,
the fabric's sysfs tree), that the hosts reach each other, that down removes all of it and
ends what ran on the hosts, and the clear refusals: bad arguments, no root, no capability to
make namespaces.

Usage: script_test.py SOURCE_DIR BUILD_DIR
"""
import ipaddress
import json
import os
import shutil
import stat
import tempfile
import unittest

import hostkit

SOURCE, BUILD = hostkit.args()


class UpAndDown(unittest.TestCase):
    def setUp(self):
        self.hosts = hostkit.Hosts(SOURCE, BUILD, "u")
        self.hosts.down()

    def tearDown(self):
        self.hosts.down()

    def test_up_makes_hosts_and_down_leaves_nothing_behind(self):
        h = self.hosts
        self.assertEqual(h.traces(), [], "left from before")
        h.up(3)
        traces = h.traces()
        for i in (1, 2, 3):
            self.assertIn("namespace " + h.namespace(i), traces)
            self.assertIn("link %s%dv" % (h.prefix, i), traces)
        self.assertIn("link %sbr" % h.prefix, traces)
        status = h.cmd("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual([line.split()[-1] for line in status.stdout.splitlines()], ["up"] * 3, status.stdout)
        holders = h.holders()
        self.assertEqual(len(holders), 3)
        # Something still running on a host when it goes down.
        runner = h.popen(2, "sleep", "1000")
        self.assertTrue(hostkit.wait_until(lambda: hostkit.process_in(runner.pid, h.namespace(2))),
                        "the command never ran on host 2")

        r = h.down()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(h.traces(), [])
        runner.communicate(timeout=hostkit.TIMEOUT)
        self.assertEqual(runner.returncode, -9, "what ran on host 2 was not ended")
        for pid in holders:
            self.assertFalse(hostkit.alive(pid), "holder %d lives on" % pid)
        again = h.down()
        self.assertEqual((again.returncode, again.stderr), (0, ""), "down is not idempotent")
        self.assertEqual(h.traces(), [])

    def test_down_removes_what_a_failed_or_killed_set_left(self):
        h = self.hosts
        h.up(2)
        # A holder killed from outside: the host is broken, exec says so, down still cleans up.
        os.kill(h.holders()[0], 9)
        r = h.exec(1, "true")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("host 1 (%s) is not running" % h.namespace(1), r.stderr)
        status = h.cmd("status").stdout.splitlines()
        self.assertEqual([line.split()[-1] for line in status], ["broken", "up"])
        self.assertEqual(h.down().returncode, 0)
        self.assertEqual(h.traces(), [])

    def test_a_second_up_is_refused_and_leaves_the_hosts_as_they_were(self):
        h = self.hosts
        h.up(2)
        before = h.holders()
        r = h.cmd("up", "3", "--build", BUILD)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("hosts of prefix %s are up" % h.prefix, r.stderr)
        self.assertEqual(h.holders(), before)
        self.assertEqual(h.exec(2, "true").returncode, 0)
        self.assertNotIn("namespace " + h.namespace(3), h.traces())


class OnTheHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hosts = hostkit.Hosts(SOURCE, BUILD, "o")
        cls.hosts.down()
        cls.hosts.up(3)

    @classmethod
    def tearDownClass(cls):
        cls.hosts.down()

    def test_addresses_are_the_documentation_ranges_and_addr_prints_them(self):
        h = self.hosts
        for i in (1, 2, 3):
            with self.subTest(host=i):
                ll, v4, v6 = h.eth0_addresses(i)
                self.assertEqual(v4, [ipaddress.ip_address("198.51.100.%d" % i)])
                self.assertEqual(v6, [ipaddress.ip_address("2001:db8::%d" % i)])
                self.assertEqual(len(ll), 1)
                self.assertEqual(h.cmd("addr", str(i)).stdout.strip(), str(v4[0]))
                self.assertEqual(h.cmd("addr", str(i), "--6").stdout.strip(), str(v6[0]))
                lo = h.exec(i, "ip", "-o", "addr", "show", "dev", "lo")
                self.assertIn("127.0.0.1", lo.stdout, "loopback is not up")

    def test_hosts_reach_each_other_by_every_address(self):
        h = self.hosts
        ll, _, _ = h.eth0_addresses(2)
        targets = ["198.51.100.2", "2001:db8::2", "%s%%eth0" % ll[0]]
        server = h.popen(2, "/usr/bin/python3", "-c", """
import socket, sys
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 7000))
s.listen()
print("listening", flush=True)
for _ in range(%d):
    c, _ = s.accept()
    c.sendall(c.recv(64) + b" from host 2")
    c.close()
""" % len(targets))
        self.assertEqual(server.stdout.readline().strip(), "listening", server.stderr.read() if server.poll() else "")
        for target in targets:
            with self.subTest(target=target):
                r = h.exec(1, "/usr/bin/python3", "-c", """
import socket, sys
c = socket.create_connection((sys.argv[1], 7000), timeout=60)
c.sendall(b"hello")
print(c.recv(64).decode())
""", target)
                self.assertEqual((r.returncode, r.stdout.strip()), (0, "hello from host 2"), r.stderr)
        _, err = server.communicate(timeout=hostkit.TIMEOUT)
        self.assertEqual(server.returncode, 0, err)

    def test_only_the_hosts_answer_on_their_segment(self):
        h = self.hosts
        probe = """
import errno, socket, sys
for target in sys.argv[1:]:
    s = socket.socket(socket.AF_INET6 if ":" in target else socket.AF_INET)
    s.settimeout(60)
    try:
        s.connect((target, 9))
        print(target, "connected")
    except OSError as e:
        print(target, errno.errorcode.get(e.errno, e.errno))
"""
        r = h.exec(1, "/usr/bin/python3", "-c", probe, "198.51.100.2", "198.51.100.3", "2001:db8::2", "198.51.100.250")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Hosts refuse the port (nothing listens); an address no host has is unreachable.
        self.assertEqual(r.stdout.splitlines(), ["198.51.100.2 ECONNREFUSED", "198.51.100.3 ECONNREFUSED",
                                                 "2001:db8::2 ECONNREFUSED", "198.51.100.250 EHOSTUNREACH"])
        neighbours = {}
        for entry in json.loads(hostkit.run(["ip", "-n", h.namespace(1), "-j", "neigh"]).stdout):
            if "lladdr" in entry:
                neighbours[entry["dst"]] = entry["lladdr"]
        for i, address in ((2, "198.51.100.2"), (3, "198.51.100.3"), (2, "2001:db8::2")):
            with self.subTest(address=address):
                link = json.loads(hostkit.run(["ip", "-n", h.namespace(i), "-j", "link", "show", "eth0"]).stdout)
                self.assertEqual(neighbours.get(address), link[0]["address"], "answered by another than host %d" % i)
        self.assertNotIn("198.51.100.250", neighbours)

    def test_each_host_has_its_own_dev_shm(self):
        h = self.hosts
        marker = "/dev/shm/marker-" + h.prefix
        self.assertEqual(h.exec(1, "sh", "-c", "echo one >" + marker).returncode, 0)
        self.assertEqual(h.exec(1, "cat", marker).stdout, "one\n")
        self.assertNotEqual(h.exec(2, "cat", marker).returncode, 0, "host 2 sees host 1's /dev/shm")
        self.assertFalse(os.path.exists(marker), "the machine's /dev/shm holds host 1's file")
        mounts = h.exec(1, "cat", "/proc/self/mountinfo").stdout
        shm = [line for line in mounts.splitlines() if line.split()[4] == "/dev/shm"]
        self.assertTrue(shm and " tmpfs " in shm[-1], shm)

    def test_exec_runs_in_the_host_with_what_the_fabric_needs(self):
        h = self.hosts
        env = dict(h.env, XDG_RUNTIME_DIR="/run/user/0")
        r = hostkit.run([h.script, "exec", "3", "sh", "-c",
                         'hostname; pwd; echo "${XDG_RUNTIME_DIR-unset}"; echo "$SOFTFABRIC_TOPOLOGY"; '
                         'echo "$LD_LIBRARY_PATH"; ls /sys/class/net'],
                        env=env, cwd=BUILD)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], h.namespace(3))
        self.assertEqual(lines[1], BUILD, "not in the caller's directory")
        self.assertEqual(lines[2], "unset")
        self.assertEqual(lines[3], "/run/tavrin-hosts/%s/h3/topology" % h.prefix)
        self.assertEqual(lines[4], os.path.join(BUILD, "softfabric"))
        self.assertEqual(sorted(lines[5:]), ["eth0", "lo"], "sysfs is not the namespace's own")
        own = hostkit.run([h.script, "exec", "3", "sh", "-c", 'echo "$LD_LIBRARY_PATH"'],
                          env=dict(h.env, LD_LIBRARY_PATH="/elsewhere"))
        self.assertEqual(own.stdout.strip(), "/elsewhere", "a caller's LD_LIBRARY_PATH is replaced")
        status = h.exec(3, "sh", "-c", "exit 7")
        self.assertEqual(status.returncode, 7, "exec does not pass on the command's status")


class Refusals(unittest.TestCase):
    """Every refusal exits non-zero with its reason and makes nothing."""

    @classmethod
    def setUpClass(cls):
        cls.hosts = hostkit.Hosts(SOURCE, BUILD, "r")
        cls.hosts.down()
        cls.hosts.up(2)

    @classmethod
    def tearDownClass(cls):
        cls.hosts.down()

    def test_bad_arguments(self):
        h = self.hosts
        cases = [
            (["up"], "up takes a host count"),
            (["up", "0"], "up takes a host count 1..99, not '0'"),
            (["up", "100"], "up takes a host count 1..99, not '100'"),
            (["up", "x"], "not 'x'"),
            (["up", "1", "--build", "/nonexistent"], "no build directory /nonexistent"),
            (["up", "1", "--build", "/tmp"], "no fabric libraries in /tmp/softfabric"),
            (["up", "1", "--fast"], "up: unknown argument '--fast'"),
            (["addr", "3"], "host 3 is not up: hosts 1..2 are"),
            (["addr", "0"], "'0' is not a host number 1..99"),
            (["addr", "1", "--7"], "addr: unknown argument '--7'"),
            (["exec", "1"], "exec takes a host number and a command"),
            (["exec", "9", "true"], "host 9 is not up"),
            (["down", "now"], "down takes no arguments"),
            (["reboot"], "unknown command 'reboot'"),
        ]
        for words, reason in cases:
            with self.subTest(words=words):
                r = h.cmd(*words)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(reason, r.stderr)
        self.assertEqual(h.exec(1, "true").returncode, 0, "a refusal changed the hosts")

    def test_bad_prefixes(self):
        for prefix in ["a/b", "th1", "abcdefghijklm", "has space"]:
            with self.subTest(prefix=prefix):
                r = hostkit.run([self.hosts.script, "up", "1"], env=dict(self.hosts.env, TAVRIN_HOSTS_PREFIX=prefix))
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("TAVRIN_HOSTS_PREFIX '%s' is not 1 to 12" % prefix, r.stderr)

    def test_no_hosts_up(self):
        other = hostkit.Hosts(SOURCE, BUILD, "n")
        for words in (["addr", "1"], ["exec", "1", "true"]):
            with self.subTest(words=words):
                r = other.cmd(*words)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("no hosts are up (prefix %s)" % other.prefix, r.stderr)

    def test_not_root(self):
        # A copy everyone may run, as a user who may not make namespaces.
        work = tempfile.mkdtemp()
        try:
            os.chmod(work, 0o755)
            os.makedirs(os.path.join(work, "scripts"))
            script = os.path.join(work, "scripts", "hosts")
            shutil.copy(self.hosts.script, script)
            os.chmod(script, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
            other = hostkit.Hosts(SOURCE, BUILD, "p")
            for words in (["up", "1"], ["down"]):
                with self.subTest(words=words):
                    r = hostkit.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", script, *words],
                                    env=other.env)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("must run as root", r.stderr)
            self.assertEqual(other.traces(), [])
        finally:
            shutil.rmtree(work)

    def test_root_without_the_capabilities_to_make_namespaces(self):
        other = hostkit.Hosts(SOURCE, BUILD, "c")
        r = hostkit.run(["setpriv", "--bounding-set=-all", "--inh-caps=-all", other.script, "up", "2", "--build", BUILD],
                        env=other.env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("cannot make bridge %sbr" % other.prefix, r.stderr)
        self.assertIn("up failed; removing what it made", r.stderr)
        self.assertEqual(other.traces(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
