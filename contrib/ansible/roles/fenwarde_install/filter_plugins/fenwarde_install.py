# Filters of the fenwarde_install role: the release's checksums, whether a
# host is enrolled already, and the installer's last error line.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

from ansible.errors import AnsibleFilterError
from ansible.module_utils.six.moves.urllib.parse import urlsplit

_PACKAGE = re.compile(r"^fenwarde-install-(?P<version>[0-9A-Za-z.+~_-]+)-linux-(?P<arch>[0-9A-Za-z_]+)\.tar\.gz$")
_ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def release_package(sums, arch, version=""):
    """The package of SHA256SUMS (its text) for ARCH: {name, sha256, dir,
    version}. VERSION empty: the file must hold one package for ARCH."""
    found = []
    for number, line in enumerate(sums.splitlines(), 1):
        if not line.strip():
            continue
        fields = line.split()
        if len(fields) != 2 or not re.match(r"^[0-9a-f]{64}$", fields[0]):
            raise AnsibleFilterError("SHA256SUMS line %d is not \"SHA256  NAME\"" % number)
        name = fields[1].lstrip("*")
        m = _PACKAGE.match(name)
        if m is None or m.group("arch") != arch:
            continue
        if version and m.group("version") != version.lstrip("v"):
            continue
        found.append({"name": name, "sha256": fields[0], "dir": name[: -len(".tar.gz")],
                      "version": m.group("version")})
    if not found:
        raise AnsibleFilterError("the release has no package for %s%s" % (arch, " version " + version if version else ""))
    if len(found) > 1:
        raise AnsibleFilterError("the release has %d packages for %s (%s): set fenwarde_install_version"
                                 % (len(found), arch, ", ".join(p["version"] for p in found)))
    return found[0]


def _server_host(server):
    # The installer writes the host of a URL, or the setting as it stands.
    if "://" in server:
        host = urlsplit(server).hostname
        if host:
            return host
    return server


def puppet_conf_enrolled(conf, certname, server=""):
    """True when puppet.conf (its text) names CERTNAME and, when SERVER is
    set, that server, in its [main] or [agent] section."""
    values = {}
    section = ""
    for raw in conf.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip()
            continue
        if section not in ("main", "agent") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        # [agent] overrides [main], as for the agent itself.
        if section == "agent" or key.strip() not in values:
            values[key.strip()] = value.strip()
    if values.get("certname") != certname:
        return False
    return not server or values.get("server") == _server_host(server)


def last_install_status(log):
    """The exit status of the last install the install log (its text)
    records, or None when it records none."""
    status = None
    for line in log.splitlines():
        if '"install ended"' not in line:
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("msg") == "install ended" and isinstance(record.get("exit_status"), int):
            status = record["exit_status"]
    return status


def last_error_line(result):
    """The installer's last error line in a command result: its last ERROR
    record, else its last refusal, else its last line of output."""
    lines = {}
    for stream in ("stdout", "stderr"):
        text = _ANSI.sub("", result.get(stream) or "")
        lines[stream] = [l.strip() for l in re.split(r"[\r\n]", text) if l.strip()]
    every = lines["stdout"] + lines["stderr"]
    for marker in ("level=ERROR", "\u274c"):
        matches = [l for l in every if marker in l]
        if matches:
            return re.sub(r"^time=\S+\s+", "", matches[-1])
    for stream in ("stderr", "stdout"):
        if lines[stream]:
            return lines[stream][-1]
    return "exit status %s, no output" % result.get("rc")


def flag_pairs(mapping, flag):
    """One FLAG=NAME=VALUE word for each entry of MAPPING, in its order
    (the installer's repeatable --extension and --csr-attribute)."""
    if not isinstance(mapping, dict):
        raise AnsibleFilterError("%s: expected a mapping of names to values" % flag)
    words = []
    for name, value in mapping.items():
        if value is None or isinstance(value, (dict, list)):
            raise AnsibleFilterError("%s %s: the value must be a text" % (flag, name))
        if isinstance(value, bool):
            raise AnsibleFilterError("%s %s: quote the value (YAML read it as a boolean)" % (flag, name))
        words.append("%s=%s=%s" % (flag, name, value))
    return words


class FilterModule(object):
    def filters(self):
        return {
            "fenwarde_install_package": release_package,
            "fenwarde_install_enrolled": puppet_conf_enrolled,
            "fenwarde_install_last_error": last_error_line,
            "fenwarde_install_last_status": last_install_status,
            "fenwarde_install_flag_pairs": flag_pairs,
        }
