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
  - Checks the package's SHA-256 (a mismatch removes it and runs nothing), unpacks it into
    I(remote_dir) (made mode 0700, root only), runs the installer with C(--result-file) and
    returns the result it wrote.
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
"""

import errno
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess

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


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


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
        ),
        supports_check_mode=False,
    )
    p = module.params
    out = dict(changed=False, rc=None, result=None, result_error=None, last_line=None, checksum_error=None)
    name = p["name"]
    if "/" in name or not name.endswith(".tar.gz"):
        module.fail_json(msg="not a release package name: %s" % name, **out)
    if not _SHA256.match(p["sha256"]):
        module.fail_json(msg="not a SHA-256: %s" % p["sha256"], **out)
    if "\n" in p["token"]:
        module.fail_json(msg="the install token holds a line feed", **out)
    if "\n" in p["challenge_password"]:
        module.fail_json(msg="the challenge password holds a line feed", **out)

    # What runs is what was checked: the copy on the host against the
    # release's SHA256SUMS.
    got = sha256_of(p["package"])
    if got != p["sha256"]:
        _remove(p["package"])
        out["checksum_error"] = "checksum mismatch for %s: expected %s, got %s" % (name, p["sha256"], got)
        module.exit_json(**out)

    remote_dir = p["remote_dir"]
    _private_dir(module, remote_dir)
    # tar rather than Python's tarfile: the archive is the release's, and
    # busybox's tar (Turris OS) unpacks it as well.
    rc, _, err = module.run_command(["tar", "-xzf", p["package"], "-C", remote_dir])
    _remove(p["package"])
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
    result_file = p["result_file"]
    # A result left by an earlier run must not pass for this one's.
    _remove(result_file)
    secrets = installer_input(p["token"], p["challenge_password"])
    try:
        proc = subprocess.Popen(installer_command(binary, p["args"], result_file, p["token"] != "",
                                                  p["challenge_password"] != ""),
                                stdin=subprocess.PIPE if secrets else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, close_fds=True)
    except OSError as e:
        module.fail_json(msg="could not run %s: %s" % (binary, e.strerror), **out)
    stdout, stderr = proc.communicate(secrets)
    out["rc"] = proc.returncode
    out["result"], out["result_error"] = read_result(result_file)
    if out["result"] is None:
        out["last_line"] = last_error_line(stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace"),
                                           proc.returncode)
    out["changed"] = succeeded(proc.returncode, out["result"]) and out["result"]["outcome"] in CHANGED_OUTCOMES
    if not succeeded(proc.returncode, out["result"]):
        try:
            with open(p["install_log"], "rb") as f:
                out["install_log_text"] = f.read().decode("utf-8", "replace")
        except (IOError, OSError):
            pass
    module.exit_json(**out)


if __name__ == "__main__":
    main()
