"""A set of hosts of scripts/hosts for a test: a prefix of its own (so tests run beside each
other and beside hosts that someone made by hand), the script's commands, and what the
machine holds of the set.

Usage from a test file: hostkit.args() gives (source dir, build dir) from the command line;
Hosts(source, build, tag) is a set, made with up(n) and removed with down().
"""
import ipaddress
import json
import os
import re
import subprocess
import sys
import time

# Generous: the script polls for what it waits on, and a busy machine only makes it slower.
TIMEOUT = 120


def args():
    if len(sys.argv) < 3:
        sys.exit("usage: %s SOURCE_DIR BUILD_DIR [unittest args...]" % sys.argv[0])
    source, build = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    return os.path.abspath(source), os.path.abspath(build)


def run(cmd, env=None, timeout=TIMEOUT, **kw):
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, **kw)


class Hosts:
    def __init__(self, source, build, tag):
        assert re.fullmatch(r"[a-z]", tag), "a tag is one letter, so no prefix ends in a digit"
        self.source = source
        self.build = build
        self.script = os.path.join(source, "scripts", "hosts")
        self.prefix = "th%d%s" % (os.getpid(), tag)
        self.env = dict(os.environ, TAVRIN_HOSTS_PREFIX=self.prefix)
        self.env.pop("LD_LIBRARY_PATH", None)

    def cmd(self, *words, env=None, timeout=TIMEOUT):
        return run([self.script, *words], env=env or self.env, timeout=timeout)

    def up(self, n):
        r = self.cmd("up", str(n), "--build", self.build)
        if r.returncode != 0:
            raise AssertionError("scripts/hosts up %d failed (exit %d): %s" % (n, r.returncode, r.stderr.strip()))

    def down(self):
        return self.cmd("down")

    def exec(self, i, *command, timeout=TIMEOUT):
        return self.cmd("exec", str(i), *command, timeout=timeout)

    def popen(self, i, *command):
        return subprocess.Popen([self.script, "exec", str(i), *command], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def namespace(self, i):
        return "%s%d" % (self.prefix, i)

    def eth0_addresses(self, i):
        """(link-local, IPv4, other IPv6) addresses of host i's eth0, as ip(8) lists them."""
        r = run(["ip", "-n", self.namespace(i), "-j", "addr", "show", "dev", "eth0"])
        if r.returncode != 0:
            raise AssertionError("ip addr in %s: %s" % (self.namespace(i), r.stderr.strip()))
        ll, v4, v6 = [], [], []
        for info in json.loads(r.stdout)[0]["addr_info"]:
            a = ipaddress.ip_address(info["local"])
            if a.version == 4:
                v4.append(a)
            elif a.is_link_local:
                ll.append(a)
            else:
                v6.append(a)
        return ll, v4, v6

    def traces(self):
        """What the machine holds of this set: namespaces, links, mounts and the state dir."""
        found = []
        for name in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
            if name.startswith(self.prefix):
                found.append("namespace " + name)
        links = run(["ip", "-o", "link", "show"]).stdout
        for line in links.splitlines():
            name = line.split(": ")[1].split("@")[0]
            if name.startswith(self.prefix):
                found.append("link " + name)
        with open("/proc/self/mountinfo") as f:
            for line in f:
                if self.prefix in line:
                    found.append("mount " + line.split()[4])
        if os.path.exists("/run/tavrin-hosts/" + self.prefix):
            found.append("state /run/tavrin-hosts/" + self.prefix)
        return found

    def holders(self):
        """The pids that hold the hosts' namespaces, as the script recorded them."""
        pids = []
        state = "/run/tavrin-hosts/" + self.prefix
        for name in sorted(os.listdir(state)) if os.path.isdir(state) else []:
            if re.fullmatch(r"h\d+\.pid", name):
                with open(os.path.join(state, name)) as f:
                    pids.append(int(f.read()))
        return pids


def process_in(pid, namespace):
    """Whether process pid lives in the network namespace of that name."""
    try:
        return os.stat("/proc/%d/ns/net" % pid).st_ino == os.stat("/run/netns/" + namespace).st_ino
    except FileNotFoundError:
        return False


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_until(predicate, limit=TIMEOUT):
    """Polls predicate until it holds (True) or limit seconds have passed (False)."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
