#!/usr/bin/python
# The host's side of the fenwarde_install role's install, in one module run:
# the package checked against its SHA-256, unpacked, the installer run with
# --result-file, and its result read back. The action plugin of the same
# name puts the package on the host first and keeps a failed host's install
# log on the controller.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: fenwarde_install_run
short_description: Runs fenwarde-install from a release package and reads its result
description:
  - Copies the package into I(remote_dir) (made mode 0700, root only) while it hashes the very
    bytes it copies, checks that SHA-256 (a mismatch removes the copy and runs nothing), unpacks
    that copy, runs the installer with C(--result-file) and returns the result it wrote.
  - The installer gets I(timeout) seconds; then it is stopped with SIGTERM (it ends within its
    own 10 s bound and writes its result), killed if it is still there a minute later, and the
    run reports C(timed_out).
  - The install token and the challenge password reach the installer through its environment
    only, read from standard input by a shell builtin; never on a command line.
  - Use it through the action plugin of the same name, which copies the package from the
    controller.
options:
  package:
    description: The package file on the host (removed after the run).
    type: path
    required: true
  name:
    description: The package's name in the release (C(fenwarde-install-VERSION-linux-ARCH.tar.gz)).
    type: str
    required: true
  sha256:
    description: Its SHA-256 from the release's SHA256SUMS.
    type: str
    required: true
  remote_dir:
    description: Where the package is unpacked.
    type: path
    required: true
  args:
    description: The installer's arguments, C(--result-file) excluded.
    type: list
    elements: str
    default: []
  token:
    description: The install token; empty, an opensource install.
    type: str
    default: ""
  challenge_password:
    description: The certificate request's challenge password (FENWARDE_CHALLENGE_PASSWORD); empty,
      none.
    type: str
    default: ""
  ca_file:
    description: A copy of the Puppet server's CA certificate on the host (removed after the run),
      put beside the installer as C(puppet-ca.pem) (for C(--ca-file)).
    type: path
  result_file:
    description: Where the installer writes its result.
    type: path
    required: true
  install_log:
    description: The installer's install log, returned when the install did not succeed.
    type: path
    default: /var/log/fenwarde-install.log
  if_outdated:
    description: Run the installer only when its own status (C(status --json --offline)) says that the host's
      OpenVox agent is older than it pins (C(upgrade_available)); otherwise return I(current) and run nothing.
      For a host enrolled by another release's installer.
    type: bool
    default: false
  timeout:
    description: How many seconds the installer may run. The default, 3 hours, lies above the
      installer's own bounds (a 30 min download, 10 min for each package lock and for a running
      agent, at most 1 h waiting for the certificate's signature).
    type: int
    default: 10800
author: fenwarde-install developers
"""

RETURN = r"""
rc:
  description: The installer's exit status; null when it did not run.
  type: int
  returned: always
result:
  description: The result the installer wrote; null when there is none.
  type: dict
  returned: always
result_error:
  description: Why there is no result, when there is none.
  type: str
  returned: always
last_line:
  description: The installer's last error line of output, for a run without a result.
  type: str
  returned: always
checksum_error:
  description: Set when the package did not match its SHA-256; nothing ran.
  type: str
  returned: always
install_log_text:
  description: The install log, when the install did not succeed.
  type: str
  returned: when the install did not succeed and the log exists
timed_out:
  description: The time limit in seconds when the installer ran out of it and was stopped; null
    otherwise.
  type: int
  returned: always
current:
  description: With I(if_outdated), when the installer did not run because the agent is not older than it
    pins; C(version) (the agent's), C(pinned_version) and C(release) (the installer's version). Null otherwise.
  type: dict
  returned: always
"""

import errno
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule

# The outcomes that leave nothing to do (the run ended with exit status 0):
# the install's, and the uninstall's.
SUCCESS_OUTCOMES = ("enrolled", "disabled", "planned", "removed", "absent")
# The outcomes of a run that changed the host.
CHANGED_OUTCOMES = ("enrolled", "removed")
# The result is small; anything much larger is not one.
RESULT_MAX_BYTES = 1 << 20

_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
_SHA256 = re.compile(r"^[0-9a-f]{64}$")


def parse_result(text):
    """(result, None) for the text of a result file, or (None, why) when it
    is not a result this role understands."""
    try:
        data = json.loads(text)
    except ValueError as e:
        return None, "the result file is not JSON (%s)" % e
    if not isinstance(data, dict):
        return None, "the result file holds no JSON object"
    if data.get("schema") != 1:
        return None, "the result file has schema %s, not 1" % json.dumps(data.get("schema"))
    outcome = data.get("outcome")
    if not isinstance(outcome, str) or not outcome:
        return None, "the result file has no outcome"
    status = data.get("exit_status")
    if isinstance(status, bool) or not isinstance(status, int):
        return None, "the result file has no exit status"
    for key in ("error", "certname", "server", "install_log", "ca_sha256", "certificate_sha256"):
        if data.get(key) is not None and not isinstance(data[key], str):
            return None, "the result file's %s is not a text" % key
    for key in ("environment", "agent"):
        if data.get(key) is not None and not isinstance(data[key], dict):
            return None, "the result file's %s is not an object" % key
    if data.get("steps") is not None and not (isinstance(data["steps"], list)
                                              and all(isinstance(s, dict) for s in data["steps"])):
        return None, "the result file's steps are not a list of objects"
    return data, None


def read_result(path):
    """(result, None), or (None, why) when PATH holds no result."""
    try:
        with open(path, "rb") as f:
            raw = f.read(RESULT_MAX_BYTES + 1)
    except (IOError, OSError) as e:
        if e.errno == errno.ENOENT:
            return None, "fenwarde-install wrote no result file"
        return None, "the result file is unreadable (%s)" % e.strerror
    if len(raw) > RESULT_MAX_BYTES:
        return None, "the result file is larger than %d bytes" % RESULT_MAX_BYTES
    return parse_result(raw.decode("utf-8", "replace"))


def last_error_line(stdout, stderr, rc):
    """The installer's last error line in its output: its last ERROR
    record, else its last refusal, else its last line of output."""
    lines = {}
    for stream, text in (("stdout", stdout), ("stderr", stderr)):
        text = _ANSI.sub("", text or "")
        lines[stream] = [l.strip() for l in re.split(r"[\r\n]", text) if l.strip()]
    every = lines["stdout"] + lines["stderr"]
    for marker in ("level=ERROR", "\u274c"):
        matches = [l for l in every if marker in l]
        if matches:
            return re.sub(r"^time=\S+\s+", "", matches[-1])
    for stream in ("stderr", "stdout"):
        if lines[stream]:
            return lines[stream][-1]
    return "exit status %s, no output" % rc


def copy_hashing(src, dest):
    """Copies SRC to DEST (created anew, mode 0600; neither followed if it
    is a symbolic link) and returns the SHA-256 of the bytes written: what
    is checked is what was copied, whatever happens to SRC meanwhile."""
    digest = hashlib.sha256()
    nofollow = getattr(os, "O_NOFOLLOW", 0)
    _remove(dest)
    fin = os.open(src, os.O_RDONLY | nofollow)
    try:
        fout = os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_EXCL | nofollow, 0o600)
        try:
            for block in iter(lambda: os.read(fin, 1 << 20), b""):
                digest.update(block)
                view = memoryview(block)
                while view:
                    view = view[os.write(fout, view):]
        finally:
            os.close(fout)
    finally:
        os.close(fin)
    return digest.hexdigest()


def run_installer(cmd, secrets, timeout, stop_wait=60):
    """Runs CMD with SECRETS on its standard input: (rc, stdout, stderr,
    timed_out). After TIMEOUT seconds the installer gets SIGTERM, as a
    service manager would stop it (it ends within its own bound and writes
    its result); after STOP_WAIT more, SIGKILL. Its output goes to unnamed
    temporary files, not pipes, so that nothing it leaves behind holding
    them can keep this wait from ending."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if secrets else subprocess.DEVNULL, stdout=out,
                                stderr=err, close_fds=True)
        if secrets:
            for step in (lambda: proc.stdin.write(secrets), proc.stdin.close):
                try:
                    step()
                except (IOError, OSError):  # it ended without reading them
                    pass
        timed_out = None
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = timeout
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=stop_wait)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), timed_out


def installer_command(binary, args, result_file, managed, challenge=False):
    """The command line that runs the installer. With a token (and a
    challenge password), a shell builtin reads each from a line of standard
    input into TOKEN (and FENWARDE_CHALLENGE_PASSWORD) and the installer
    replaces the shell: the secrets are on no command line."""
    cmd = [binary, "--result-file", result_file] + list(args)
    reader = ""
    if managed:
        reader += "IFS= read -r TOKEN; export TOKEN; "
    if challenge:
        reader += "IFS= read -r FENWARDE_CHALLENGE_PASSWORD; export FENWARDE_CHALLENGE_PASSWORD; "
    if reader:
        cmd = ["/bin/sh", "-c", reader + 'exec "$0" "$@"'] + cmd
    return cmd


def installer_input(token, challenge_password):
    """The standard input of installer_command: one line for each secret
    set, in its order; None when there is none."""
    lines = [v for v in (token, challenge_password) if v]
    return "".join(v + "\n" for v in lines).encode("utf-8") if lines else None


def outdated(rc, text):
    """(agent, None) for the output of status --json whose OpenVox agent is
    older than the installer pins; (None, agent) when it is not; (None,
    why) as a text when the output is no status."""
    try:
        data = json.loads(text)
    except ValueError:
        data = None
    if not isinstance(data, dict) or data.get("schema") != 1 or not isinstance(data.get("agent"), dict):
        return None, "fenwarde-install status gave no status of schema 1 (exit status %s)" % rc
    agent = dict(data["agent"], release=str(data.get("version") or "").lstrip("v"))
    if agent.get("upgrade_available") is True:
        return agent, None
    return None, agent


def succeeded(rc, result):
    return rc == 0 and result is not None and result.get("outcome") in SUCCESS_OUTCOMES


def _private_dir(module, path):
    """PATH as a directory only root may enter (made when missing); never a
    symbolic link or another kind of file."""
    try:
        os.makedirs(path, 0o700)
    except OSError as e:
        if e.errno != errno.EEXIST:
            module.fail_json(msg="could not make %s: %s" % (path, e.strerror))
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode):
        module.fail_json(msg="%s is not a directory" % path)
    if os.geteuid() == 0 and (st.st_uid != 0 or st.st_gid != 0):
        os.chown(path, 0, 0)
    os.chmod(path, 0o700)


def _remove(path):
    try:
        os.unlink(path)
    except OSError as e:
        if e.errno != errno.ENOENT:
            raise


def main():
    module = AnsibleModule(
        argument_spec=dict(
            package=dict(type="path", required=True),
            name=dict(type="str", required=True),
            sha256=dict(type="str", required=True),
            remote_dir=dict(type="path", required=True),
            args=dict(type="list", elements="str", default=[]),
            token=dict(type="str", default="", no_log=True),
            challenge_password=dict(type="str", default="", no_log=True),
            ca_file=dict(type="path"),
            result_file=dict(type="path", required=True),
            install_log=dict(type="path", default="/var/log/fenwarde-install.log"),
            timeout=dict(type="int", default=10800),
            if_outdated=dict(type="bool", default=False),
        ),
        supports_check_mode=False,
    )
    p = module.params
    out = dict(changed=False, rc=None, result=None, result_error=None, last_line=None, checksum_error=None,
               timed_out=None, current=None)
    name = p["name"]
    if "/" in name or not name.endswith(".tar.gz"):
        module.fail_json(msg="not a release package name: %s" % name, **out)
    if not _SHA256.match(p["sha256"]):
        module.fail_json(msg="not a SHA-256: %s" % p["sha256"], **out)
    if "\n" in p["token"]:
        module.fail_json(msg="the install token holds a line feed", **out)
    if "\n" in p["challenge_password"]:
        module.fail_json(msg="the challenge password holds a line feed", **out)
    if p["timeout"] <= 0:
        module.fail_json(msg="the time limit must be a positive number of seconds", **out)

    # What runs is what was checked: the package is copied out of the login
    # user's temporary directory into the root-only directory, hashed while
    # it is copied, checked against the release's SHA256SUMS, and that copy
    # is unpacked. The file in the temporary directory is not read again.
    remote_dir = p["remote_dir"]
    _private_dir(module, remote_dir)
    copy = os.path.join(remote_dir, name)
    try:
        got = copy_hashing(p["package"], copy)
    except (IOError, OSError) as e:
        _remove(copy)
        module.fail_json(msg="could not copy %s into %s: %s" % (name, remote_dir, e.strerror), **out)
    finally:
        _remove(p["package"])
    if got != p["sha256"]:
        _remove(copy)
        out["checksum_error"] = "checksum mismatch for %s: expected %s, got %s" % (name, p["sha256"], got)
        module.exit_json(**out)

    # tar rather than Python's tarfile: the archive is the release's, and
    # busybox's tar (Turris OS) unpacks it as well.
    rc, _, err = module.run_command(["tar", "-xzf", copy, "-C", remote_dir])
    _remove(copy)
    if rc != 0:
        module.fail_json(msg="could not unpack %s: %s" % (name, err.strip()), **out)
    if p["ca_file"]:
        # Replaced whole: a symbolic link there is replaced, not followed.
        ca = os.path.join(remote_dir, "puppet-ca.pem")
        shutil.copyfile(p["ca_file"], ca + ".part")
        os.chmod(ca + ".part", 0o644)
        os.rename(ca + ".part", ca)
        _remove(p["ca_file"])

    binary = os.path.join(remote_dir, name[: -len(".tar.gz")], "bin", "fenwarde-install")
    if p["if_outdated"]:
        # Only this release's installer knows the agent version it pins.
        rc, stdout, _ = module.run_command([binary, "status", "--json", "--offline"],
                                           environ_update={"FENWARDE_INSTALL_LOG": p["install_log"]})
        older, other = outdated(rc, stdout)
        if older is None:
            if not isinstance(other, dict):
                module.fail_json(msg=other, **out)
            out["current"] = dict((k, other.get(k)) for k in ("version", "pinned_version", "release"))
            module.exit_json(**out)
    result_file = p["result_file"]
    # A result left by an earlier run must not pass for this one's.
    _remove(result_file)
    secrets = installer_input(p["token"], p["challenge_password"])
    try:
        rc, stdout, stderr, out["timed_out"] = run_installer(
            installer_command(binary, p["args"], result_file, p["token"] != "", p["challenge_password"] != ""),
            secrets, p["timeout"])
    except OSError as e:
        module.fail_json(msg="could not run %s: %s" % (binary, e.strerror), **out)
    out["rc"] = rc
    out["result"], out["result_error"] = read_result(result_file)
    if out["result"] is None:
        out["last_line"] = last_error_line(stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace"), rc)
    out["changed"] = succeeded(rc, out["result"]) and out["result"]["outcome"] in CHANGED_OUTCOMES
    if not succeeded(rc, out["result"]):
        try:
            with open(p["install_log"], "rb") as f:
                out["install_log_text"] = f.read().decode("utf-8", "replace")
        except (IOError, OSError):
            pass
    module.exit_json(**out)


if __name__ == "__main__":
    main()
