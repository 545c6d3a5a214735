#!/usr/bin/env python3
"""What a host of scripts/hosts shows of the fabric: rdma-core's ibv_devinfo and the sysfs
tree list that host's device with a GID table of its own interface's addresses (link-local,
IPv4, IPv6; a RoCE v1 and a RoCE v2 entry each, netdev eth0), tavrin-info resolve explains the
host's own addresses and refuses another host's, tavrin_init takes the host's IP address, and
two processes of one host move data through the fabric (examples/two_hosts, perftest).

Usage: devices_test.py SOURCE_DIR BUILD_DIR
"""
import ipaddress
import json
import os
import re
import shutil
import unittest

import hostkit

SOURCE, BUILD = hostkit.args()
INFO = os.path.join(BUILD, "bin", "tavrin-info")
TWO_HOSTS = os.path.join(BUILD, "examples", "two_hosts")


def expected_gids(hosts, i):
    """(GID, type) of host i in table order, from ip(8)'s view of its eth0."""
    ll, v4, v6 = hosts.eth0_addresses(i)
    table = []
    for a in ll + [ipaddress.ip_address("::ffff:%s" % a) for a in v4] + v6:
        table += [(a, "RoCE v1"), (a, "RoCE v2")]
    return table


class OnAHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hosts = hostkit.Hosts(SOURCE, BUILD, "d")
        cls.hosts.down()
        cls.hosts.up(3)

    @classmethod
    def tearDownClass(cls):
        cls.hosts.down()

    def test_ibv_devinfo_shows_the_hosts_own_gids(self):
        for i in (1, 2):
            with self.subTest(host=i):
                r = self.hosts.exec(i, "ibv_devinfo", "-v")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(re.findall(r"hca_id:\s+(\S+)", r.stdout), ["mlx5_0"])
                listed = []
                for index, gid, kind in re.findall(r"GID\[\s*(\d+)\]:\s+([0-9a-f:.]+), (RoCE v[12])", r.stdout):
                    self.assertEqual(int(index), len(listed), "GID indexes are not consecutive from 0")
                    listed.append((ipaddress.ip_address(gid), kind))
                want = expected_gids(self.hosts, i)
                self.assertEqual(listed, want)
                self.assertTrue(want[0][0].is_link_local)
                self.assertIn((ipaddress.ip_address("::ffff:198.51.100.%d" % i), "RoCE v2"), listed)
                self.assertIn((ipaddress.ip_address("2001:db8::%d" % i), "RoCE v2"), listed)

    def test_sysfs_tree_is_the_hosts(self):
        h = self.hosts
        port = "/sys/class/infiniband/mlx5_0/ports/1"
        want = expected_gids(h, 2)
        script = 'for i in $(seq 0 %d); do echo "$(cat %s/gids/$i) $(cat %s/gid_attrs/types/$i) ' \
                 '$(cat %s/gid_attrs/ndevs/$i)"; done; cat /sys/class/infiniband/mlx5_0/device/net/eth0/dev_port; ' \
                 'cat /sys/class/infiniband_verbs/uverbs0/ibdev; ls /sys/class/infiniband' % \
                 (len(want) - 1, port, port, port)
        r = h.exec(2, "sh", "-c", script)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        for index, (gid, kind) in enumerate(want):
            with self.subTest(index=index):
                text, rest = lines[index].split(" ", 1)
                self.assertEqual(ipaddress.ip_address(text), gid)
                self.assertEqual(rest, ("IB/RoCE v1" if kind == "RoCE v1" else "RoCE v2") + " eth0")
        self.assertEqual(lines[len(want):], ["0", "mlx5_0", "mlx5_0"])
        absent = h.exec(2, "test", "-e", "%s/gids/%d" % (port, len(want)))
        self.assertNotEqual(absent.returncode, 0, "an entry past the host's addresses")

    def test_resolve_takes_the_hosts_own_addresses(self):
        h = self.hosts
        ll2 = h.eth0_addresses(2)[0][0]
        cases = [  # address, the GID index it opens, the GID, whether it is link-local
            ("198.51.100.2", 3, "::ffff:198.51.100.2", False),
            ("2001:db8::2", 5, "2001:db8::2", False),
            ("%s%%eth0" % ll2, 1, str(ll2), True),
        ]
        for address, index, gid, link_local in cases:
            with self.subTest(address=address):
                r = h.exec(2, INFO, "resolve", address, "--json")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                got = json.loads(r.stdout)
                self.assertEqual((got["ok"], got["device"], got["gid_index"], got["gid"], got["gid_type"],
                                  got["link_local"]), (True, "mlx5_0", index, gid, "RoCE v2", link_local))
                self.assertIn("RoCE v2: displaces the RoCE v1 candidate", " ".join(got["steps"]))
                text = h.exec(2, INFO, "resolve", address)
                self.assertIn("opened: mlx5_0 port 1 GID index %d: RoCE v2" % index, text.stdout)

    def test_resolve_refuses_another_hosts_addresses(self):
        h = self.hosts
        ll1 = h.eth0_addresses(1)[0][0]
        for address, shown in (("198.51.100.1", "198.51.100.1"), ("2001:db8::1", "2001:db8::1"),
                               ("%s%%eth0" % ll1, "%s on interface eth0" % ll1)):
            with self.subTest(address=address):
                r = h.exec(2, INFO, "resolve", address, "--json")
                self.assertNotEqual(r.returncode, 0)
                got = json.loads(r.stdout)
                self.assertFalse(got["ok"])
                self.assertEqual(got["candidates"], [])
                self.assertEqual(got["error"], "failed to open device: no RDMA device found for IP %s: no GID matches "
                                 "it and no device's network interface is configured with it" % shown)

    def test_tavrin_init_by_the_hosts_address(self):
        # Writer and receiver are two processes of host 3, each a node by an address of the host.
        for writer, receiver in (("198.51.100.3", "198.51.100.3"), ("2001:db8::3", "198.51.100.3")):
            with self.subTest(writer=writer, receiver=receiver):
                r = self.hosts.exec(3, TWO_HOSTS, writer, receiver)
                self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr)
                self.assertIn("[writer] all writes arrived intact and were acknowledged", r.stdout)

    def test_tavrin_init_refuses_another_hosts_address(self):
        r = self.hosts.exec(3, TWO_HOSTS, "198.51.100.1", "198.51.100.3")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("[writer] tavrin_init on 198.51.100.1: tavrin_init failed: context error: failed to open device: "
                      "no RDMA device found for IP 198.51.100.1", r.stdout)

    def test_perftest_between_two_processes_of_a_host(self):
        if not shutil.which("ib_write_bw"):
            self.fail("perftest is not installed (scripts/packages.txt lists it)")
        h = self.hosts
        # The port is the host's own: no other test's listener lives in its network namespace.
        server = h.popen(1, "ib_write_bw", "-d", "mlx5_0", "-c", "DC", "-n", "200", "-p", "18515")
        listening = hostkit.wait_until(lambda: server.poll() is not None or "18515" in h.exec(
            1, "ss", "-Hltn", "sport = :18515").stdout)
        self.assertTrue(listening and server.poll() is None, "the server did not listen")
        client = h.exec(1, "ib_write_bw", "-d", "mlx5_0", "-c", "DC", "-n", "200", "-p", "18515", "198.51.100.1")
        out, err = server.communicate(timeout=hostkit.TIMEOUT)
        self.assertEqual(client.returncode, 0, client.stdout[-1500:] + client.stderr)
        self.assertEqual(server.returncode, 0, out[-1500:] + err)
        # perftest picks the RoCE v2 entry of the host's IPv4 address on both ends.
        gid = "GID: 00:00:00:00:00:00:00:00:00:00:255:255:198:51:100:01"
        self.assertEqual(client.stdout.count(gid), 2, client.stdout)
        self.assertRegex(client.stdout, r"\n\s*65536\s+200\s+[0-9.]+\s+[0-9.]+")


if __name__ == "__main__":
    unittest.main(verbosity=2)
