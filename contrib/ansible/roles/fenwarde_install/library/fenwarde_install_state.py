#!/usr/bin/python
# The host's side of the fenwarde_install role, in one module run: its
# architecture and whether it is enrolled already, as the installer's own
# status says. Reads only.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: fenwarde_install_state
short_description: Whether a host is enrolled with fenwarde-install already
description:
  - Runs C(fenwarde-install status --json --offline) with the installer the role left on the host (the one of
    I(release_version) when it is there, else the newest under I(remote_dir)), which reads the agent's files and
    the install log and asks no server, and tells whether the host is enrolled with the given certname (and
    Puppet server), and why not. A host without the installer is not enrolled; nor is one whose OpenVox agent
    is older than that installer pins (it upgrades it in place).
  - An enrolled host whose installer is of another release than I(release_version) gets I(ask_release): only
    that release's installer knows whether the agent is older than the release pins.
  - Also returns the host's machine architecture, so that no fact gathering is needed.
  - Changes nothing; supports check mode.
options:
  certname:
    description: The certname the host must be enrolled with; empty, not compared (a migration keeps the old
      agent's).
    type: str
    default: ""
  puppet_server:
    description: The Puppet server it must use; empty, not compared.
    type: str
    default: ""
  server_list:
    description: The Puppet servers (HOST[:PORT], port 443 unless given) of its server_list; the first,
      which the status names as the agent's server, must be the agent's (host and port). Empty, not compared.
    type: list
    elements: str
    default: []
  managed:
    description: Whether the install has a token now; then a host set up without one (the
      opensource mode) is not enrolled.
    type: bool
    default: false
  release_version:
    description: The version of the release the role installs (C(1.12.0)); empty, not compared.
    type: str
    default: ""
  remote_dir:
    description: Where the role unpacks the installer's release packages.
    type: path
    default: /opt/fenwarde-install
  install_log:
    description: The installer's install log.
    type: path
    default: /var/log/fenwarde-install.log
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
status:
  description: The installer's status of the host (its JSON object, schema 1); null when it could not be had.
  type: dict
  returned: always
ask_release:
  description: The host is enrolled, by the installer of another release than I(release_version), which is
    to be asked (its status) whether the agent is older than it pins.
  type: bool
  returned: always
"""

import glob
import json
import os

from ansible.module_utils.basic import AnsibleModule

try:
    from urllib.parse import urlsplit
except ImportError:  # Python 2
    from urlparse import urlsplit


def _server_host(server):
    # The installer writes the host of a URL, or the setting as it stands
    # (without a port).
    if "://" in server:
        host = urlsplit(server).hostname
        if host:
            return host
    if server.count(":") == 1:
        return server.split(":", 1)[0]
    return server


def installer(remote_dir, release_version=""):
    """The installer of RELEASE_VERSION under REMOTE_DIR when the role
    unpacked it there, else the newest one, or None."""
    found = [p for p in glob.glob(os.path.join(remote_dir, "fenwarde-install-*", "bin", "fenwarde-install"))
             if os.path.isfile(p) and os.access(p, os.X_OK)]
    if not found:
        return None
    if release_version:
        prefix = os.path.join(remote_dir, "fenwarde-install-%s-linux-" % release_version)
        for p in sorted(found):
            if p.startswith(prefix) and "/" not in p[len(prefix):-len("/bin/fenwarde-install")]:
                return p
    return max(found, key=os.path.getmtime)


def asks_release(status, release_version):
    """Whether only the installer of RELEASE_VERSION can tell if the agent
    is older than that release pins: the status came from another
    release's installer."""
    if not release_version:
        return False
    return str(status.get("version") or "").lstrip("v") != release_version.lstrip("v")


def parse_status(text):
    """(status, None) for the output of status --json, or (None, why)."""
    try:
        data = json.loads(text)
    except ValueError:
        return None, "fenwarde-install status gave no JSON"
    if not isinstance(data, dict) or data.get("schema") != 1 or not isinstance(data.get("state"), str):
        return None, "fenwarde-install status gave no status of schema 1"
    return data, None


def _first_of_list(server_list):
    # The installer writes every entry with its port; 443 when none was given.
    # An entry may be given as an https:// URL.
    first = server_list[0].strip()
    if "://" in first:
        first = urlsplit(first).netloc
    host, _, port = first.rstrip("/").partition(":")
    return host, int(port) if port.isdigit() else 443


def enrolment(status, certname, server="", managed=False, server_list=None):
    """(enrolled, reason) from the installer's status of the host (the
    object of status --json): enrolled is the state "enrolled", with
    CERTNAME (and SERVER when set), an install log whose last install ended
    with 0, and, for a managed install (MANAGED: a token is given now), not
    the opensource mode, in which the host was set up without a token."""
    if status.get("mode") is None and status.get("certificate") is None:
        return False, "the agent is not configured"
    host = (status.get("server") or {}).get("host")
    port = (status.get("server") or {}).get("port")
    # With a server list the status names its first server.
    listed = not server_list or (host, port) == _first_of_list(server_list)
    if (certname and status.get("certname") != certname) or (server and host != _server_host(server)) or not listed:
        return False, "puppet.conf names another certname or server"
    if status.get("state") != "enrolled":
        if status.get("certificate") is None:
            return False, "the agent has no certificate for %s" % certname
        return False, "the host's state is %s" % status.get("state")
    # A host whose last install failed (say, its first agent run) or was cut
    # short may have its certificate and is not enrolled: the installer runs
    # again. So is a host without an install log.
    last = status.get("last_install")
    if last is None:
        return False, "no install log"
    if last.get("exit_status") != 0 or isinstance(last.get("exit_status"), bool):
        return False, "the last install did not end with status 0"
    # A host set up without a token is enrolled with another server.
    if managed and status.get("mode") == "opensource":
        return False, "set up without a token (opensource mode)"
    # An OpenVox agent older than the installer pins: upgraded in place.
    agent = status.get("agent") or {}
    if agent.get("upgrade_available") is True:
        return False, "OpenVox agent %s is older than the pinned %s" % (agent.get("version"),
                                                                       agent.get("pinned_version"))
    servers = ",".join(server_list) if server_list else server
    return True, "enrolled as %s%s" % (certname or status.get("certname"), " with " + servers if servers else "")


def main():
    module = AnsibleModule(
        argument_spec=dict(
            certname=dict(type="str", default=""),
            puppet_server=dict(type="str", default=""),
            server_list=dict(type="list", elements="str", default=[]),
            managed=dict(type="bool", default=False),
            release_version=dict(type="str", default=""),
            remote_dir=dict(type="path", default="/opt/fenwarde-install"),
            install_log=dict(type="path", default="/var/log/fenwarde-install.log"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    out = dict(changed=False, architecture=os.uname()[4], status=None, ask_release=False)
    binary = installer(p["remote_dir"], p["release_version"])
    if binary is None:
        module.exit_json(enrolled=False, reason="fenwarde-install is not on the host (%s)" % p["remote_dir"], **out)
    # Its exit status is the state's: the JSON says it all.
    rc, stdout, stderr = module.run_command([binary, "status", "--json", "--offline"],
                                            environ_update={"FENWARDE_INSTALL_LOG": p["install_log"]})
    status, why = parse_status(stdout)
    if status is None:
        module.exit_json(enrolled=False, reason="%s (exit status %s): %s" % (why, rc, (stderr or "").strip()), **out)
    out["status"] = status
    enrolled, reason = enrolment(status, p["certname"], p["puppet_server"], p["managed"], p["server_list"])
    if enrolled and asks_release(status, p["release_version"]):
        out["ask_release"] = True
        reason += " (by the installer of release %s)" % str(status.get("version") or "?").lstrip("v")
    module.exit_json(enrolled=enrolled, reason=reason, **out)


if __name__ == "__main__":
    main()
