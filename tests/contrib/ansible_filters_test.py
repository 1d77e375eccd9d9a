"""The fenwarde_install role's filters: the release's checksums, the
enrolment check (puppet.conf, the install log's last install, the
opensource marker) and the last error line."""
import importlib.util
import os
import sys
import unittest

try:
    from ansible.errors import AnsibleFilterError
except ImportError:  # ansible-core missing: skipped (status 77)
    print("ansible-core is not installed; skipped")
    sys.exit(77)

_PATH = os.path.join(os.path.dirname(__file__), "..", "..", "contrib", "ansible", "roles", "fenwarde_install",
                     "filter_plugins", "fenwarde_install.py")
_spec = importlib.util.spec_from_file_location("fenwarde_install_filters", _PATH)
f = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(f)

A = "a" * 64
B = "b" * 64
C = "c" * 64
SUMS = (f"{A}  fenwarde-install-1.11.3-linux-x86_64.tar.gz\n"
        f"{B}  fenwarde-install-1.11.3-linux-aarch64.tar.gz\n"
        f"{C} *fenwarde-install-1.11.3-linux-armv7.tar.gz\n\n")


class ReleasePackage(unittest.TestCase):
    def test_picks_by_architecture(self):
        for arch, sha in (("x86_64", A), ("aarch64", B), ("armv7", C)):
            p = f.release_package(SUMS, arch)
            self.assertEqual(p["sha256"], sha)
            self.assertEqual(p["name"], f"fenwarde-install-1.11.3-linux-{arch}.tar.gz")
            self.assertEqual(p["dir"], f"fenwarde-install-1.11.3-linux-{arch}")

    def test_versions(self):
        two = SUMS + f"{B}  fenwarde-install-1.12.0-linux-x86_64.tar.gz\n"
        with self.assertRaisesRegex(AnsibleFilterError, r"2 packages for x86_64 \(1.11.3, 1.12.0\)"):
            f.release_package(two, "x86_64")
        self.assertEqual(f.release_package(two, "x86_64", "v1.12.0")["sha256"], B)
        with self.assertRaisesRegex(AnsibleFilterError, "no package for x86_64 version 2.0"):
            f.release_package(two, "x86_64", "2.0")

    def test_bad_files(self):
        cases = [
            ("", "no package for x86_64"),
            (SUMS, "no package for riscv64"),
            ("d41d8  fenwarde-install-1.11.3-linux-x86_64.tar.gz\n", "line 1 is not"),
            (f"{A}  fenwarde-install-1.11.3-linux-x86_64.tar.gz extra\n", "line 1 is not"),
            (f"{A}  ../../fenwarde-install-1.11.3-linux-x86_64.tar.gz\n", "no package for x86_64"),
        ]
        for text, error in cases:
            arch = "riscv64" if "riscv" in error else "x86_64"
            with self.subTest(text=text), self.assertRaisesRegex(AnsibleFilterError, error):
                f.release_package(text, arch)


CONF = ("[main]\nserver = puppet.acme.example\ncertname = node1.acme.example\nstringify_facts = false\n"
        "masterport = 443\n\n[agent]\nreport = true\npluginsync = true\nnoop = true\n")


class Enrolled(unittest.TestCase):
    def test_cases(self):
        cases = [
            (CONF, "node1.acme.example", "", True),
            (CONF, "node1.acme.example", "puppet.acme.example", True),
            (CONF, "node1.acme.example", "https://puppet.acme.example:8140/x", True),
            (CONF, "node2.acme.example", "", False),
            (CONF, "node1.acme.example", "other.acme.example", False),
            ("", "node1.acme.example", "", False),
            # [agent] wins over [main]; other sections do not count.
            (CONF + "certname = node9\n", "node1.acme.example", "", False),
            ("[user]\ncertname = node1\nserver = s\n", "node1", "s", False),
            ("[main]\ncertname = node1\nreport = true\n", "node1", "", True),
            ("[main]\ncertname = node1\nreport = true\n", "node1", "s", False),
            ("# certname = node1\n[main]\n  certname=node1  \n", "node1", "", True),
        ]
        for conf, certname, server, want in cases:
            with self.subTest(conf=conf, certname=certname, server=server):
                self.assertIs(f.puppet_conf_enrolled(conf, certname, server), want)


STARTED = '{"time":"t","level":"INFO","msg":"install started","arguments":"--yes"}\n'
ENDED_OK = '{"time":"t","level":"INFO","msg":"install ended","exit_status":0}\n'
ENDED_FAILED = '{"time":"t","level":"INFO","msg":"install ended","exit_status":1}\n'
RECORD = '{"time":"t","level":"INFO","msg":"command finished","command":"apt update"}\n'


class LastInstallSucceeded(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("", False),
            (STARTED, False),
            (STARTED + RECORD + ENDED_OK, True),
            (ENDED_FAILED + STARTED + ENDED_OK, True),
            (STARTED + ENDED_OK + STARTED + ENDED_FAILED, False),
            # the last install cut short (killed, power lost): not a success
            (STARTED + ENDED_OK + STARTED + RECORD, False),
            # an end without its start counts for nothing
            (ENDED_OK, False),
            (STARTED + '{"msg":"install ended","exit_status":' + "\n" + ENDED_OK, True),
            (STARTED + '{"msg":"install ended","exit_status":"0"}\n', False),
            (STARTED + '{"msg":"install ended","exit_status":false}\n', False),
            (STARTED + '{"msg":"echo install ended","exit_status":0}\n', False),
            ('["install started"]\n' + STARTED + ENDED_OK, True),
        ]
        for log, want in cases:
            with self.subTest(log=log):
                self.assertIs(f.last_install_succeeded(log), want)


class HostEnrolled(unittest.TestCase):
    """The role's whole enrolment check, from what it reads on a host."""

    def test_cases(self):
        ok = STARTED + ENDED_OK
        base = {"cert": True, "conf": CONF, "log": ok, "opensource_marker": False}
        cases = [
            ("enrolled", {}, "", False, True),
            ("enrolled, server compared", {}, "puppet.acme.example", True, True),
            ("no agent certificate", {"cert": False}, "", False, False),
            ("no puppet.conf", {"conf": None}, "", False, False),
            ("another certname", {"conf": CONF.replace("node1", "node2")}, "", False, False),
            ("another server", {}, "other.acme.example", False, False),
            ("no install log", {"log": None}, "", False, False),
            ("an empty install log", {"log": ""}, "", False, False),
            ("the last install interrupted", {"log": ok + STARTED + RECORD}, "", False, False),
            ("the last install failed", {"log": ok + STARTED + ENDED_FAILED}, "", False, False),
            ("opensource marker, opensource now", {"opensource_marker": True}, "", False, True),
            ("opensource marker, a token now", {"opensource_marker": True}, "", True, False),
            ("opensource marker, a token now (Ansible's text)", {"opensource_marker": True}, "", "True", False),
            ("no marker, a token now", {}, "", "True", True),
        ]
        for name, change, server, managed, want in cases:
            facts = dict(base, **change)
            with self.subTest(name):
                self.assertIs(f.host_enrolled(facts, "node1.acme.example", server, managed), want)


class LastError(unittest.TestCase):
    def test_cases(self):
        spinner = "\r  \u280b Running Openvox  \r                     \r  \u274c Running Openvox\n"
        cases = [
            ({"rc": 1, "stdout": spinner + 'time=2026-01-02T03:04:05Z level=ERROR msg="the openvox run failed"\n',
              "stderr": ""}, 'level=ERROR msg="the openvox run failed"'),
            ({"rc": 1, "stdout": "\x1b[31m \u274c Uh ho. The token is wrong\x1b[0m\n", "stderr": ""},
             "\u274c Uh ho. The token is wrong"),
            ({"rc": 2, "stdout": "banner\n", "stderr": "bad flag\n\n"}, "bad flag"),
            ({"rc": 2, "stdout": "banner\nlast\n", "stderr": ""}, "last"),
            ({"rc": 9, "stdout": "", "stderr": None}, "exit status 9, no output"),
        ]
        for result, want in cases:
            with self.subTest(result=result):
                self.assertEqual(f.last_error_line(result), want)


class FlagPairs(unittest.TestCase):
    def test_cases(self):
        cases = [
            ({}, []),
            ({"pp_role": "web", "pp_datacenter": "ams 1"},
             ["--extension=pp_role=web", "--extension=pp_datacenter=ams 1"]),
            ({"pp_zone": 3, "1.3.6.1.4.1.34380.1.2.1": "a=b"},
             ["--extension=pp_zone=3", "--extension=1.3.6.1.4.1.34380.1.2.1=a=b"]),
        ]
        for mapping, want in cases:
            with self.subTest(mapping=mapping):
                self.assertEqual(f.flag_pairs(mapping, "--extension"), want)
        for bad, message in (([["pp_role", "web"]], "expected a mapping"), ({"pp_role": True}, "as a boolean"),
                             ({"pp_role": None}, "must be a text"), ({"pp_role": ["a"]}, "must be a text")):
            with self.subTest(bad=bad):
                with self.assertRaisesRegex(AnsibleFilterError, message):
                    f.flag_pairs(bad[0] if isinstance(bad, list) else bad, "--extension")


if __name__ == "__main__":
    unittest.main()
