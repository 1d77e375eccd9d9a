#!/usr/bin/python
# The host's side of the fenwarde_install role, in one module run: its
# architecture and whether it is enrolled already. Reads only.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: fenwarde_install_state
short_description: Whether a host is enrolled with fenwarde-install already
description:
  - Reads the agent's configuration, the agent's certificate and the installer's install log, and
    tells whether the host is enrolled with the given certname (and Puppet server), and why not.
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
  install_log:
    description: The installer's install log.
    type: path
    default: /var/log/fenwarde-install.log
  confdir:
    description: The agent's configuration directory.
    type: path
    default: /etc/puppetlabs/puppet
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


def enrolment(conf, cert_exists, log, certname, server=""):
    """(enrolled, reason) from puppet.conf's text (None: no such file),
    whether the agent certificate exists, and the install log's text
    (None: no such file)."""
    if conf is None:
        return False, "the agent is not configured"
    if not puppet_conf_enrolled(conf, certname, server):
        return False, "puppet.conf names another certname or server"
    if not cert_exists:
        return False, "the agent has no certificate for %s" % certname
    # A host whose last install failed (say, its first agent run) may have
    # both and is not enrolled: the installer runs again.
    status = last_install_status(log) if log is not None else None
    if status not in (None, 0):
        return False, "the last install failed (exit status %d)" % status
    return True, "enrolled as %s%s" % (certname, " with " + server if server else "")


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
            install_log=dict(type="path", default="/var/log/fenwarde-install.log"),
            confdir=dict(type="path", default="/etc/puppetlabs/puppet"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    certname = p["certname"]
    # A certname with a path in it never names a certificate file.
    cert = os.path.join(p["confdir"], "ssl", "certs", os.path.basename(certname) + ".pem")
    enrolled, reason = enrolment(_read(os.path.join(p["confdir"], "puppet.conf")),
                                 "/" not in certname and os.path.isfile(cert),
                                 _read(p["install_log"]), certname, p["puppet_server"])
    module.exit_json(changed=False, architecture=os.uname()[4], enrolled=enrolled, reason=reason)


if __name__ == "__main__":
    main()
