# Filters of the fenwarde_install role: the release's checksums, whether a
# host is enrolled already (its files and its install log), and the
# installer's last error line.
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


def last_install_succeeded(log):
    """True when the install log (its text) shows that the last install
    that started also ended, with exit status 0. A log without an install,
    one whose last install was cut short (no "install ended" after its
    "install started") or ended with another status: False."""
    state = None  # None, "running", "ok" or "failed"
    for line in log.splitlines():
        if '"install started"' not in line and '"install ended"' not in line:
            continue
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if not isinstance(record, dict):
            continue
        if record.get("msg") == "install started":
            state = "running"
        elif record.get("msg") == "install ended" and state == "running":
            status = record.get("exit_status")
            ok = isinstance(status, int) and not isinstance(status, bool) and status == 0
            state = "ok" if ok else "failed"
    return state == "ok"


def host_enrolled(facts, certname, server="", managed=False):
    """Whether a host is enrolled already, from what the role read on it:
    FACTS["cert"] (its agent certificate exists), FACTS["conf"] (the text
    of puppet.conf, or None), FACTS["log"] (the text of the install log, or
    None) and FACTS["opensource_marker"] (/etc/kestova/opensource-mode
    exists). Enrolled: the certificate, a puppet.conf naming CERTNAME (and
    SERVER when set), an install log whose last install ended with 0, and,
    for a managed install (MANAGED: a token is given now), no opensource
    marker, which says the host was set up without a token."""
    if not facts.get("cert"):
        return False
    conf = facts.get("conf")
    if conf is None or not puppet_conf_enrolled(conf, certname, server):
        return False
    log = facts.get("log")
    if log is None or not last_install_succeeded(log):
        return False
    if _truthy(managed) and facts.get("opensource_marker"):
        return False
    return True


def _truthy(value):
    if isinstance(value, str):
        return value.strip().lower() in ("1", "true", "yes", "on")
    return bool(value)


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
            "fenwarde_install_host_enrolled": host_enrolled,
            "fenwarde_install_flag_pairs": flag_pairs,
        }
