"""The fenwarde_install role's logic: the release's checksums, the
enrolment check (from the installer's status of the host), the result file the installer writes (hand-written ones
in results/), each host's report and the fleet summary."""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

try:
    from ansible.errors import AnsibleFilterError
    from ansible.module_utils.parsing.convert_bool import boolean
except ImportError:  # ansible-core missing: skipped (status 77)
    print("ansible-core is not installed; skipped")
    sys.exit(77)

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROLE = os.path.join(_HERE, "..", "..", "contrib", "ansible", "roles", "fenwarde_install")
_RESULTS = os.path.join(_HERE, "results")


def _load(name, *path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(_ROLE, *path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


f = _load("fenwarde_install_filters", "filter_plugins", "fenwarde_install.py")
state = _load("fenwarde_install_state", "library", "fenwarde_install_state.py")
run = _load("fenwarde_install_run", "library", "fenwarde_install_run.py")


def result_text(name):
    with open(os.path.join(_RESULTS, name)) as r:
        return r.read()


def result(name):
    data, error = run.parse_result(result_text(name))
    assert error is None, (name, error)
    return data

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

    def test_release_version(self):
        two = SUMS + f"{B}  fenwarde-install-1.12.0-linux-x86_64.tar.gz\n"
        for sums, version, want in ((SUMS, "", "1.11.3"), (two, "", ""), (two, "v1.12.0", "1.12.0"), ("", "", ""),
                                    ("not a line\n" + SUMS, "", "1.11.3")):
            with self.subTest(sums=sums, version=version):
                self.assertEqual(f.release_version(sums, version), want)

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


# The installer's status of an enrolled host (status --json --offline), as
# the state module reads it.
STATUS = {"schema": 1, "state": "enrolled", "exit_status": 0, "mode": "managed", "certname": "node1.acme.example",
          "server": {"host": "puppet.acme.example", "port": 443, "status": "not-asked", "error": None},
          "certificate": {"sha256": "AA", "not_after": "2031-01-01T00:00:00Z", "days_left": 1500,
                          "on_server": None, "revoked": None},
          "request": None, "last_install": {"time": "t", "exit_status": 0}, "version": "v1.11.3",
          "agent": {"product": "OpenVox", "package": "openvox-agent", "version": "8.28.1-1", "layout": "all-in-one",
                    "installed": True, "pinned_version": "8.28.1", "upgrade_available": False}}


class HostEnrolled(unittest.TestCase):
    """The role's whole enrolment check, from the installer's status of the
    host, with the reason it gives."""

    def test_cases(self):
        no_cert = {"state": "not-enrolled", "certificate": None}
        cases = [
            ("enrolled", {}, "", False, True, "enrolled as node1.acme.example"),
            ("enrolled, server compared", {}, "puppet.acme.example", True, True,
             "enrolled as node1.acme.example with puppet.acme.example"),
            ("enrolled, the server as a URL", {}, "https://puppet.acme.example:8140/x", False, True,
             "enrolled as node1.acme.example with https://puppet.acme.example:8140/x"),
            ("enrolled, the server with a port", {}, "puppet.acme.example:443", False, True,
             "enrolled as node1.acme.example with puppet.acme.example:443"),
            ("no agent certificate", no_cert, "", False, False, "the agent has no certificate for node1.acme.example"),
            ("waiting for the signature", {"state": "awaiting-signature", "certificate": None}, "", False, False,
             "the agent has no certificate for node1.acme.example"),
            ("disabled", {"state": "disabled"}, "", False, False, "the host's state is disabled"),
            ("no configuration", {"mode": None, "certificate": None, "certname": None, "state": "not-enrolled"}, "",
             False, False, "the agent is not configured"),
            ("another certname", {"certname": "node2.acme.example"}, "", False, False,
             "puppet.conf names another certname or server"),
            ("another server", {}, "other.acme.example", False, False, "puppet.conf names another certname or server"),
            ("no install log", {"last_install": None}, "", False, False, "no install log"),
            ("the last install cut short", {"last_install": {"time": "t", "exit_status": None}}, "", False, False,
             "the last install did not end with status 0"),
            ("the last install failed", {"last_install": {"time": "t", "exit_status": 1}}, "", False, False,
             "the last install did not end with status 0"),
            ("opensource, opensource now", {"mode": "opensource"}, "", False, True, "enrolled as node1.acme.example"),
            ("opensource, a token now", {"mode": "opensource"}, "", True, False,
             "set up without a token (opensource mode)"),
            # The module's argument is a bool: Ansible converts its text.
            ("opensource, a token now (Ansible's text)", {"mode": "opensource"}, "", boolean("True"), False,
             "set up without a token (opensource mode)"),
            ("managed, a token now", {}, "", boolean("True"), True, "enrolled as node1.acme.example"),
            # Its OpenVox agent older than the installer pins: upgraded.
            ("an older agent", {"agent": dict(STATUS["agent"], version="8.10.0-1", upgrade_available=True)}, "",
             False, False, "OpenVox agent 8.10.0-1 is older than the pinned 8.28.1"),
            # An earlier release's status, which does not say.
            ("an earlier release's status", {"agent": {"version": "8.10.0-1"}}, "", False, True,
             "enrolled as node1.acme.example"),
        ]
        for name, change, server, managed, want, reason in cases:
            status = dict(STATUS, **change)
            with self.subTest(name):
                self.assertEqual(state.enrolment(status, "node1.acme.example", server, managed), (want, reason))

    def test_server_list(self):
        # The status names the list's first server (with its port) as the
        # agent's.
        cases = [
            (["puppet.acme.example", "b.acme.example:8140"], True),
            (["puppet.acme.example:443"], True),
            (["puppet.acme.example:8140", "b.acme.example"], False),
            (["b.acme.example", "puppet.acme.example"], False),
            ([], True),  # not compared
            (["https://puppet.acme.example:443/", "b.acme.example"], True),
            (["https://puppet.acme.example"], True),
        ]
        for servers, want in cases:
            with self.subTest(servers=servers):
                self.assertEqual(state.enrolment(STATUS, "node1.acme.example", "", False, servers)[0], want)

    def test_migrated_host_keeps_its_certname(self):
        # With migrate the role compares no certname: the old agent's is kept.
        status = dict(STATUS, certname="old-name.acme.example")
        self.assertEqual(state.enrolment(status, "", "", False), (True, "enrolled as old-name.acme.example"))
        self.assertFalse(state.enrolment(status, "node1.acme.example", "", False)[0])

    def test_asks_release(self):
        for status_version, release, want in (("v1.11.3", "1.11.3", False), ("v1.11.3", "1.12.0", True),
                                              ("v1.11.3", "", False), (None, "1.12.0", True)):
            with self.subTest(status_version=status_version, release=release):
                self.assertEqual(state.asks_release(dict(STATUS, version=status_version), release), want)

    def test_parse_status(self):
        self.assertEqual(state.parse_status(json.dumps(STATUS)), (STATUS, None))
        for text, why in (("", "fenwarde-install status gave no JSON"),
                          ("[1]", "fenwarde-install status gave no status of schema 1"),
                          ('{"schema": 2, "state": "enrolled"}', "fenwarde-install status gave no status of schema 1")):
            with self.subTest(text=text):
                self.assertEqual(state.parse_status(text), (None, why))

    def test_the_newest_installer(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertIsNone(state.installer(d))
            for n, version in enumerate(("1.11.3", "1.12.0")):
                path = os.path.join(d, "fenwarde-install-%s-linux-x86_64" % version, "bin", "fenwarde-install")
                os.makedirs(os.path.dirname(path))
                with open(path, "w") as w:
                    w.write("#!/bin/sh\n")
                os.chmod(path, 0o700)
                os.utime(path, (1000 + n, 1000 + n))
            self.assertTrue(state.installer(d).endswith("fenwarde-install-1.12.0-linux-x86_64/bin/fenwarde-install"))
            # The release's own, when it is there, whatever is newer.
            self.assertTrue(state.installer(d, "1.11.3").endswith(
                "fenwarde-install-1.11.3-linux-x86_64/bin/fenwarde-install"))
            self.assertTrue(state.installer(d, "1.13.0").endswith(
                "fenwarde-install-1.12.0-linux-x86_64/bin/fenwarde-install"))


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
                self.assertEqual(run.last_error_line(result["stdout"], result["stderr"], result["rc"]), want)


VALID = ("enrolled.json", "failed.json", "awaiting-signature.json", "refused.json", "interrupted.json",
         "declined.json", "disabled.json", "planned.json", "migrated.json", "upgraded.json", "removed.json",
         "absent.json")


class ResultFile(unittest.TestCase):
    def test_outcomes(self):
        for name, outcome, status in (("enrolled.json", "enrolled", 0), ("failed.json", "failed", 1),
                                      ("awaiting-signature.json", "awaiting-signature", 1),
                                      ("refused.json", "refused", 1), ("interrupted.json", "interrupted", 130),
                                      ("declined.json", "declined", 0), ("disabled.json", "disabled", 0),
                                      ("planned.json", "planned", 0), ("removed.json", "removed", 0),
                                      ("absent.json", "absent", 0)):
            with self.subTest(name=name):
                data = result(name)
                self.assertEqual((data["outcome"], data["exit_status"]), (outcome, status))

    def test_as_the_installer_writes_them(self):
        # The hand-written files are results the installer could write: its
        # schema (the end-to-end tests check the installer against it).
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed")
        with open(os.path.join(_HERE, "..", "e2e", "result.schema.json")) as r:
            validator = jsonschema.Draft202012Validator(json.load(r))
        for name in VALID:
            with self.subTest(name=name):
                self.assertEqual([e.message for e in validator.iter_errors(json.loads(result_text(name)))], [])

    def test_not_a_result(self):
        cases = [
            ("truncated.json", "the result file is not JSON ("),
            ("schema-2.json", "the result file has schema 2, not 1"),
            ("no-outcome.json", "the result file has no outcome"),
            ("array.json", "the result file holds no JSON object"),
            ("error-not-text.json", "the result file's error is not a text"),
        ]
        for name, want in cases:
            with self.subTest(name=name):
                data, error = run.parse_result(result_text(name))
                self.assertIsNone(data)
                self.assertTrue(error.startswith(want), error)

    def test_read(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "result.json")
            self.assertEqual(run.read_result(path), (None, "fenwarde-install wrote no result file"))
            with open(path, "w") as w:
                w.write(" " * (run.RESULT_MAX_BYTES + 1))
            self.assertEqual(run.read_result(path)[1], "the result file is larger than 1048576 bytes")
            with open(path, "w") as w:
                w.write(result_text("failed.json"))
            self.assertEqual(run.read_result(path)[0]["error"], "the openvox run failed with exit code 4")


class Outdated(unittest.TestCase):
    def test_cases(self):
        older = dict(STATUS["agent"], version="8.10.0-1", upgrade_available=True)
        cases = [
            (json.dumps(dict(STATUS, agent=older)), (dict(older, release="1.11.3"), None)),
            (json.dumps(STATUS), (None, dict(STATUS["agent"], release="1.11.3"))),
            ("", (None, "fenwarde-install status gave no status of schema 1 (exit status 2)")),
            (json.dumps(dict(STATUS, schema=2)), (None, "fenwarde-install status gave no status of schema 1 (exit status 2)")),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(run.outdated(2, text), want)


class InstallerCommand(unittest.TestCase):
    def test_token_on_standard_input_only(self):
        # The command line holds no token; the shell hands it to the
        # installer's environment, and the installer gets the arguments as
        # they are.
        with tempfile.TemporaryDirectory() as d:
            probe = os.path.join(d, "fenwarde-install")
            with open(probe, "w") as w:
                w.write('#!/bin/sh\nprintf "%s|" "$TOKEN" "$@"\n')
            os.chmod(probe, 0o700)
            token = "a b'c\"$(x)`y` \\z"
            cmd = run.installer_command(probe, ["--certname", "n 1", "--environment", "$E"], "/r/result.json", True)
            self.assertNotIn(token, " ".join(cmd))
            out = subprocess.run(cmd, input=run.installer_input(token, ""), stdout=subprocess.PIPE, check=True).stdout
            self.assertEqual(out.decode(), token + "|--result-file|/r/result.json|--certname|n 1|--environment|$E|")
            self.assertEqual(run.installer_command(probe, ["--yes"], "/r", False), [probe, "--result-file", "/r", "--yes"])
            self.assertIsNone(run.installer_input("", ""))

    def test_challenge_password_beside_the_token(self):
        with tempfile.TemporaryDirectory() as d:
            probe = os.path.join(d, "fenwarde-install")
            with open(probe, "w") as w:
                w.write('#!/bin/sh\nprintf "%s|" "${TOKEN-unset}" "${FENWARDE_CHALLENGE_PASSWORD-unset}" "$@"\n')
            os.chmod(probe, 0o700)
            for token, password, want in (("t 1", "p\\2", "t 1|p\\2|"), ("", "p 3", "unset|p 3|"),
                                          ("t 4", "", "t 4|unset|")):
                with self.subTest(token=token, password=password):
                    cmd = run.installer_command(probe, ["--yes"], "/r", token != "", password != "")
                    for secret in filter(None, (token, password)):
                        self.assertNotIn(secret, " ".join(cmd))
                    out = subprocess.run(cmd, input=run.installer_input(token, password), stdout=subprocess.PIPE,
                                         check=True).stdout
                    self.assertEqual(out.decode(), want + "--result-file|/r|--yes|")


class CopyHashing(unittest.TestCase):
    def test_the_hash_is_of_the_bytes_copied(self):
        import hashlib
        with tempfile.TemporaryDirectory() as d:
            src, dest = os.path.join(d, "pkg.tar.gz"), os.path.join(d, "private", "pkg.tar.gz")
            os.mkdir(os.path.dirname(dest), 0o700)
            data = os.urandom(3 << 20) + b"tail"
            with open(src, "wb") as w:
                w.write(data)
            with open(dest, "wb") as w:
                w.write(b"an older copy")
            self.assertEqual(run.copy_hashing(src, dest), hashlib.sha256(data).hexdigest())
            with open(dest, "rb") as r:
                self.assertEqual(r.read(), data)
            self.assertEqual(os.stat(dest).st_mode & 0o777, 0o600)
            # A symbolic link is followed on neither side.
            os.symlink(src, os.path.join(d, "link"))
            with self.assertRaises(OSError):
                run.copy_hashing(os.path.join(d, "link"), dest)
            os.symlink(os.path.join(d, "elsewhere"), dest)
            run.copy_hashing(src, dest)
            self.assertFalse(os.path.islink(dest))
            self.assertFalse(os.path.exists(os.path.join(d, "elsewhere")))


class RunInstaller(unittest.TestCase):
    # An installer that outlives the role's limit gets SIGTERM and ends as
    # the installer does (143); one that ignores it is killed; a process it
    # leaves behind holding its output cannot hold the wait.
    def test_time_limit(self):
        cases = [
            ("ends", "echo done", 0, None, "done\n"),
            ("stopped", 'trap "echo stopped; exit 143" TERM; echo started; sleep 100 & wait', 143, 1,
             "started\nstopped\n"),
            ("killed", 'trap "" TERM; echo started; sleep 100', -9, 1, "started\n"),
            ("leaves a process holding its output", "sleep 100 & echo started", 0, None, "started\n"),
        ]
        for name, script, rc, timed_out, out in cases:
            with self.subTest(name):
                got = run.run_installer(["/bin/sh", "-c", script], None, 1, stop_wait=1)
                self.assertEqual((got[0], got[3], got[1].decode()), (rc, timed_out, out))

    def test_secrets_on_standard_input(self):
        got = run.run_installer(["/bin/sh", "-c", "IFS= read -r T; echo \"[$T]\""], b"s 1\n", 10)
        self.assertEqual((got[0], got[1]), (0, b"[s 1]\n"))


def _run(name=None, rc=None, **extra):
    registered = {"changed": False, "rc": rc, "result": result(name) if name else None, "result_error": None,
                  "last_line": None, "checksum_error": None, "install_log_copy": None}
    registered.update(extra)
    return registered


LOG = " (install log: /srv/logs/h/fenwarde-install.log)"


class HostOutcome(unittest.TestCase):
    def test_cases(self):
        cases = [
            (_run("enrolled.json", 0), "enrolled", True,
             "enrolled as web1.acme.example with puppet.acme.example:443, environment production, "
             "agent openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb; 3 pending changes"),
            (_run("migrated.json", 0), "enrolled", True,
             "enrolled as web8.acme.example with puppet.acme.example:443, environment production, "
             "agent openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb, migrated from puppet-agent 7.23.0-1+deb12u1; "
             "3 pending changes"),
            # An older OpenVox upgraded in place (its certificate kept, yet not
            # a migration).
            (_run("upgraded.json", 0), "enrolled", True,
             "enrolled as web9.acme.example with puppet.acme.example:443, environment production, "
             "agent openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb, upgraded from openvox-agent 8.10.0-1+ubuntu22.04; "
             "3 pending changes"),
            # The release's installer, asked, found the agent current.
            (_run(None, None, current={"version": "8.28.1-1", "pinned_version": "8.28.1", "release": "1.12.0"}),
             "current", True,
             "the installer of release 1.12.0 pins OpenVox agent 8.28.1, and the host runs 8.28.1-1: nothing to "
             "upgrade"),
            (_run("failed.json", 1, install_log_copy="/srv/logs/h/fenwarde-install.log"), "failed", False,
             "fenwarde-install failed (exit status 1): the openvox run failed with exit code 4" + LOG),
            (_run("awaiting-signature.json", 1), "awaiting-signature", False,
             "fenwarde-install awaiting signature (exit status 1): the Puppet server has not signed the certificate "
             "request of db1.acme.example (SHA-256 AA:BB): sign it on the server (puppetserver ca sign --certname "
             "db1.acme.example), then run fenwarde-install again"),
            (_run("refused.json", 1), "failed", False,
             'fenwarde-install refused (exit status 1): the certname "Web3.acme.example" has upper-case letters, '
             "which the agent refuses"),
            (_run("interrupted.json", 130), "failed", False, "fenwarde-install interrupted (exit status 130): interrupted"),
            # No error: the step that failed, else none.
            # A decline ends with 0, and nothing is enrolled.
            (_run("declined.json", 0), "failed", False, "fenwarde-install declined (exit status 0): no error recorded"),
            (_run("disabled.json", 0), "disabled", True,
             "the agent is disabled on this host: fenwarde-install installed nothing"),
            (_run("planned.json", 0), "planned", True, "planned (dry run): nothing changed"),
            # An uninstall.
            (_run("removed.json", 0), "removed", True,
             "uninstalled web1.acme.example: the agent, its service and configuration removed"),
            (_run("absent.json", 0), "absent", True, "nothing to uninstall"),
            # The exit status decides: a success outcome with a failing status
            # is a failure, and so is a run without a result.
            (_run("enrolled.json", 1), "failed", False,
             "fenwarde-install failed (exit status 1, outcome enrolled): no error recorded"),
            (_run(None, 2, result_error="fenwarde-install wrote no result file", last_line="bad flag"), "failed",
             False, "fenwarde-install failed (exit status 2; fenwarde-install wrote no result file): bad flag"),
            (_run(None, 0, result_error="the result file has schema 2, not 1", last_line="done"), "failed", False,
             "fenwarde-install failed (exit status 0; the result file has schema 2, not 1): done"),
            (_run(None, None, checksum_error="checksum mismatch for p.tar.gz: expected a, got b"), "failed", False,
             "checksum mismatch for p.tar.gz: expected a, got b"),
            ({"failed": True, "msg": "could not unpack p.tar.gz: gzip: stdin: unexpected end of file"}, "failed",
             False, "could not unpack p.tar.gz: gzip: stdin: unexpected end of file"),
            # Out of the role's time limit: stopped, whatever it wrote.
            (_run("interrupted.json", 143, timed_out=10800, install_log_copy="/srv/logs/h/fenwarde-install.log"),
             "failed", False,
             "fenwarde-install did not finish within 10800 s (fenwarde_install_run_timeout) and was stopped: "
             "interrupted" + LOG),
            (_run(None, -9, timed_out=60, last_line="  … Running Openvox"), "failed", False,
             "fenwarde-install did not finish within 60 s (fenwarde_install_run_timeout) and was stopped: "
             "  … Running Openvox"),
        ]
        for registered, category, ok, message in cases:
            with self.subTest(message=message):
                got = f.host_outcome(registered)
                self.assertEqual((got["category"], got["ok"], got["message"]), (category, ok, message))
                self.assertEqual(got["changed"], category in ("enrolled", "removed"))

    def test_environment_placed_elsewhere(self):
        data = result("enrolled.json")
        data["environment"] = {"requested": "production", "placed": "staging"}
        data["pending_changes"] = 1
        self.assertIn("environment staging (requested production), agent",
                      f.host_outcome({"rc": 0, "result": data})["message"])
        self.assertTrue(f.host_outcome({"rc": 0, "result": data})["message"].endswith("; 1 pending change"))


class HostReport(unittest.TestCase):
    def test_cases(self):
        enrolled = {"enrolled": True, "reason": "enrolled as n1 with puppet.acme.example"}
        fresh = {"enrolled": False, "reason": "the agent is not configured"}
        cases = [
            ({"skipped": True}, enrolled, False, {"ok": True, "would_change": False,
                                                 "message": "enrolled as n1 with puppet.acme.example: nothing to do"}),
            ({"skipped": True}, enrolled, True, {"ok": True, "would_change": False,
                                                "message": "enrolled as n1 with puppet.acme.example: nothing to do"}),
            ({"skipped": True}, fresh, True, {"ok": True, "would_change": True,
                                             "message": "the agent is not configured: would copy p and run x"}),
            # Enrolled by another release's installer, in check mode: it
            # would be asked.
            ({"skipped": True}, dict(enrolled, ask_release=True), True,
             {"ok": True, "would_change": True, "message": "enrolled as n1 with puppet.acme.example: would copy the "
              "release's installer and ask it whether the agent is older than it pins; if so, would copy p and run "
              "x"}),
            (_run("upgraded.json", 0), dict(enrolled, ask_release=True), False,
             {"ok": True, "would_change": False, "message": "enrolled as web9.acme.example with "
              "puppet.acme.example:443, environment production, agent openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb, "
              "upgraded from openvox-agent 8.10.0-1+ubuntu22.04; 3 pending changes"}),
            (_run("failed.json", 1), fresh, False, {"ok": False, "would_change": False, "message":
                                                    "fenwarde-install failed (exit status 1): the openvox run failed "
                                                    "with exit code 4"}),
        ]
        for registered, state, check_mode, want in cases:
            with self.subTest(state=state, check_mode=check_mode):
                self.assertEqual(f.host_report(registered, state, check_mode,
                                               "would copy p and run x" if check_mode else ""), want)


class Summary(unittest.TestCase):
    def test_fleet(self):
        failed = _run("failed.json", 1, install_log_copy="/srv/logs/h/fenwarde-install.log")
        hostvars = {
            "a": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_run": _run("enrolled.json", 0)},
            "b": {"_fenwarde_state": {"enrolled": True}, "_fenwarde_run": {"skipped": True}},
            "c": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_run": failed},
            "d": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_run": _run("awaiting-signature.json", 1)},
            # stopped before the installer ran, with its error, or without
            "e": {"_fenwarde_state": {"failed": True, "msg": "Failed to connect to the host"}},
            "f": {"_fenwarde_state": {"enrolled": False}},
            "f2": {"_fenwarde_state": {"unreachable": True, "msg": "Failed to connect to the host via ssh"}},
            # in a later batch
            "g": {},
            "h": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_run": _run("disabled.json", 0)},
            # moved from another agent, keeping its certificate
            "i": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_run": _run("migrated.json", 0)},
            "j": {"_fenwarde_state": {"enrolled": True}, "_fenwarde_run": _run("removed.json", 0)},
            # an older OpenVox upgraded in place; one that the release's
            # installer found current
            "k": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_run": _run("upgraded.json", 0)},
            "l": {"_fenwarde_state": {"enrolled": True, "ask_release": True},
                  "_fenwarde_run": _run(None, None, current={"version": "8.28.1-1", "pinned_version": "8.28.1",
                                                             "release": "1.12.0"})},
            # a task of the role failed (its rescue kept the error)
            "m": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_error": "Check the settings: set x"},
        }
        self.assertEqual(f.fleet_summary(sorted(hostvars), hostvars), [
            "fenwarde-install on 14 hosts: 5 enrolled (2 already, 1 migrated, 1 upgraded), 1 awaiting signature, 5 failed, "
            "1 with the agent disabled, 1 uninstalled, 1 not reached",
            "failed: c: fenwarde-install failed (exit status 1): the openvox run failed with exit code 4" + LOG,
            "awaiting signature: d: fenwarde-install awaiting signature (exit status 1): the Puppet server has not "
            "signed the certificate request of db1.acme.example (SHA-256 AA:BB): sign it on the server (puppetserver "
            "ca sign --certname db1.acme.example), then run fenwarde-install again",
            "failed: e: Failed to connect to the host",
            "failed: f: stopped before fenwarde-install ran (see its error above)",
            "failed: f2: unreachable: Failed to connect to the host via ssh",
            "failed: m: Check the settings: set x",
        ])

    def test_check_mode_and_one_host(self):
        hostvars = {"a": {"_fenwarde_state": {"enrolled": False}, "_fenwarde_run": {"skipped": True}},
                    "b": {"_fenwarde_state": {"enrolled": True}, "_fenwarde_run": {"skipped": True}}}
        self.assertEqual(f.fleet_summary(["a", "b"], hostvars, True),
                         ["fenwarde-install on 2 hosts (check mode): 1 enrolled (1 already), 0 awaiting signature, "
                          "0 failed, 1 would be enrolled"])
        self.assertEqual(f.fleet_summary(["b"], hostvars),
                         ["fenwarde-install on 1 host: 1 enrolled (1 already), 0 awaiting signature, 0 failed"])
        hostvars["c"] = {"_fenwarde_state": {"enrolled": True, "ask_release": True}, "_fenwarde_run": {"skipped": True}}
        self.assertEqual(f.fleet_summary(["c"], hostvars, True),
                         ["fenwarde-install on 1 host (check mode): 1 enrolled (1 already), 0 awaiting signature, "
                          "0 failed, 1 whose release's installer would be asked for an upgrade"])


class NetworkArgs(unittest.TestCase):
    def test_cases(self):
        cases = [
            (([],), []),
            ((None, "", ""), []),
            ((["a.acme.example:8140", "b.acme.example"], "ca.acme.example", "http://proxy.acme.example:3128"),
             ["--server-list", "a.acme.example:8140,b.acme.example", "--ca-server", "ca.acme.example",
              "--agent-proxy", "http://proxy.acme.example:3128"]),
            (([], "", "http://proxy.acme.example:3128", "puppet.acme.example"),
             ["--agent-proxy", "http://proxy.acme.example:3128"]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(f.network_args(*args), want)
        for args, message in (
                (("a.acme.example,b.acme.example",), "expected a list"),
                ((["a.acme.example"], "", "", "puppet.acme.example"), "not both"),
                ((["a.acme.example,b.acme.example"],), "is not one HOST"),
                ((["a.acme.example", " b"],), "is not one HOST"),
                ((["a.acme.example", ""],), "is not one HOST"),
                (([], ["ca"]), "--ca-server: expected a text")):
            with self.subTest(args=args):
                with self.assertRaisesRegex(AnsibleFilterError, message):
                    f.network_args(*args)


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
