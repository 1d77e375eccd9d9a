#!/usr/bin/python
# The host's side of the fenwarde_install role, in one module run: its
# architecture and whether it is enrolled already. Reads only.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: fenwarde_install_state
short_description: Whether a host is enrolled with fenwarde-install already
description:
  - Reads the agent's configuration, the agent's certificate, the installer's install log and the
    opensource-mode marker, and tells whether the host is enrolled with the given certname (and
    Puppet server), and why not.
  - Also returns the host's machine architecture, so that no fact gathering is needed.
  - Changes nothing; supports check mode.
options:
  certname:
    description: The certname the host must be enrolled with.
    type: str
    required: true
  puppet_server:
    description: The Puppet server it must use; empty, not compared.
    type: str
    default: ""
  server_list:
    description: The Puppet servers (HOST[:PORT], port 443 unless given) its server_list must name, in this
      order; empty, not compared.
    type: list
    elements: str
    default: []
  managed:
    description: Whether the install has a token now; then a host set up without one (the
      opensource-mode marker) is not enrolled.
    type: bool
    default: false
  install_log:
    description: The installer's install log.
    type: path
    default: /var/log/fenwarde-install.log
  confdir:
    description: The agent's configuration directory.
    type: path
    default: /etc/puppetlabs/puppet
  opensource_marker:
    description: The installer's opensource-mode marker.
    type: path
    default: /etc/kestova/opensource-mode
author: fenwarde-install developers
"""

RETURN = r"""
architecture:
  description: The host's machine architecture (uname -m).
  type: str
  returned: always
enrolled:
  description: Whether the host is enrolled already.
  type: bool
  returned: always
reason:
  description: Why the host counts as enrolled or not, in words.
  type: str
  returned: always
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule

try:
    from urllib.parse import urlsplit
except ImportError:  # Python 2
    from urlparse import urlsplit


def _server_host(server):
    # The installer writes the host of a URL, or the setting as it stands.
    if "://" in server:
        host = urlsplit(server).hostname
        if host:
            return host
    return server


def _server_list(text):
    # The installer writes every entry with its port; 443 when none was given.
    entries = []
    for entry in text.split(","):
        entry = entry.strip()
        if entry:
            entries.append(entry if ":" in entry else entry + ":443")
    return entries


def puppet_conf_enrolled(conf, certname, server="", server_list=None):
    """True when puppet.conf (its text) names CERTNAME and, when SERVER is
    set, that server (when SERVER_LIST is, those servers in that order), in
    its [main] or [agent] section."""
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
    if server_list:
        return _server_list(values.get("server_list", "")) == _server_list(",".join(server_list))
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


def enrolment(facts, certname, server="", managed=False, server_list=None):
    """(enrolled, reason) from what the module read on the host:
    FACTS["cert"] (its agent certificate exists), FACTS["conf"] (the text
    of puppet.conf, or None), FACTS["log"] (the text of the install log, or
    None) and FACTS["opensource_marker"] (the marker exists). Enrolled: the
    certificate, a puppet.conf naming CERTNAME (and SERVER when set), an
    install log whose last install ended with 0, and, for a managed install
    (MANAGED: a token is given now), no opensource marker, which says the
    host was set up without a token."""
    conf = facts.get("conf")
    if conf is None:
        return False, "the agent is not configured"
    if not puppet_conf_enrolled(conf, certname, server, server_list):
        return False, "puppet.conf names another certname or server"
    if not facts.get("cert"):
        return False, "the agent has no certificate for %s" % certname
    # A host whose last install failed (say, its first agent run) or was cut
    # short may have both and is not enrolled: the installer runs again. So
    # is a host without an install log.
    log = facts.get("log")
    if log is None:
        return False, "no install log"
    if not last_install_succeeded(log):
        return False, "the last install did not end with status 0"
    # A host set up without a token is enrolled with another server.
    if managed and facts.get("opensource_marker"):
        return False, "set up without a token (opensource mode)"
    servers = ",".join(server_list) if server_list else server
    return True, "enrolled as %s%s" % (certname, " with " + servers if servers else "")


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except (IOError, OSError):
        return None


def main():
    module = AnsibleModule(
        argument_spec=dict(
            certname=dict(type="str", required=True),
            puppet_server=dict(type="str", default=""),
            server_list=dict(type="list", elements="str", default=[]),
            managed=dict(type="bool", default=False),
            install_log=dict(type="path", default="/var/log/fenwarde-install.log"),
            confdir=dict(type="path", default="/etc/puppetlabs/puppet"),
            opensource_marker=dict(type="path", default="/etc/kestova/opensource-mode"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    certname = p["certname"]
    # A certname with a path in it never names a certificate file.
    cert = os.path.join(p["confdir"], "ssl", "certs", os.path.basename(certname) + ".pem")
    facts = {
        "conf": _read(os.path.join(p["confdir"], "puppet.conf")),
        "cert": "/" not in certname and os.path.isfile(cert),
        "log": _read(p["install_log"]),
        "opensource_marker": os.path.lexists(p["opensource_marker"]),
    }
    enrolled, reason = enrolment(facts, certname, p["puppet_server"], p["managed"], p["server_list"])
    module.exit_json(changed=False, architecture=os.uname()[4], enrolled=enrolled, reason=reason)


if __name__ == "__main__":
    main()
