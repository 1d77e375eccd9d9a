# Filters of the fenwarde_install role: the release's checksums, the
# installer's repeatable flags, each host's outcome from the result its
# installer wrote, and the fleet's summary.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re

from ansible.errors import AnsibleFilterError

_PACKAGE = re.compile(r"^fenwarde-install-(?P<version>[0-9A-Za-z.+~_-]+)-linux-(?P<arch>[0-9A-Za-z_]+)\.tar\.gz$")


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


def release_version(sums, version=""):
    """The version of the release that SHA256SUMS (its text) holds: VERSION
    when it is given, else the one version its packages share; "" when they
    are of several (the package's choice then asks for
    fenwarde_install_version) or there are none."""
    if version:
        return version.lstrip("v")
    found = set()
    for line in sums.splitlines():
        fields = line.split()
        m = _PACKAGE.match(fields[1].lstrip("*")) if len(fields) == 2 else None
        if m is not None:
            found.add(m.group("version"))
    return found.pop() if len(found) == 1 else ""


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


def network_args(server_list, ca_server="", agent_proxy="", puppet_server=""):
    """The installer's network flags: --server-list (one word, the entries
    joined by commas, in their order), --ca-server, --agent-proxy; none for
    an empty setting. A server list and a Puppet server together, or an
    entry that is not one HOST[:PORT] word, are refused here, before any
    host is touched."""
    if server_list is None or server_list == "":
        server_list = []
    if isinstance(server_list, (str, dict)) or not isinstance(server_list, (list, tuple)):
        raise AnsibleFilterError("fenwarde_install_server_list: expected a list of HOST[:PORT]")
    words = []
    if server_list:
        if puppet_server:
            raise AnsibleFilterError("set fenwarde_install_puppet_server or fenwarde_install_server_list, not both")
        for entry in server_list:
            if not isinstance(entry, str) or not entry or re.search(r"[,\s]", entry):
                raise AnsibleFilterError("fenwarde_install_server_list: %r is not one HOST[:PORT]" % (entry,))
        words += ["--server-list", ",".join(server_list)]
    for flag, value in (("--ca-server", ca_server), ("--agent-proxy", agent_proxy)):
        if value is None or value == "":
            continue
        if not isinstance(value, str):
            raise AnsibleFilterError("%s: expected a text" % flag)
        words += [flag, value]
    return words


# The outcomes of a result file, as the role words them after
# "fenwarde-install".
_FAILURE_WORDS = {
    "failed": "failed",
    "refused": "refused",
    "interrupted": "interrupted",
    "declined": "declined",
    "awaiting-signature": "awaiting signature",
}


def _install_log(run):
    path = run.get("install_log_copy")
    return " (install log: %s)" % path if path else ""


def _enrolled_message(result):
    message = "enrolled as %s" % (result.get("certname") or "?")
    if result.get("server"):
        port = result.get("port")
        message += " with %s%s" % (result["server"], ":%s" % port if port is not None else "")
    environment = result.get("environment") or {}
    requested, placed = environment.get("requested"), environment.get("placed")
    if placed and requested and placed != requested:
        message += ", environment %s (requested %s)" % (placed, requested)
    elif placed or requested:
        message += ", environment %s" % (placed or requested)
    agent = result.get("agent") or {}
    if agent.get("package"):
        message += ", agent %s" % agent["package"]
    if _migrated(result):
        previous = agent["previous"]
        message += ", migrated from %s %s" % (previous.get("package"), previous.get("version"))
    if _upgraded(result):
        previous = agent.get("previous") or {}
        message += ", upgraded from %s %s" % (previous.get("package"), previous.get("version"))
    changes = result.get("pending_changes")
    if isinstance(changes, int) and not isinstance(changes, bool):
        message += "; %d pending change%s" % (changes, "" if changes == 1 else "s")
    return message


def _migrated(result):
    """Whether the run replaced another agent and kept its identity: the
    agent before it (agent.previous) was not kept, and the certificate is
    still the one it had."""
    previous = (result.get("agent") or {}).get("previous")
    return (isinstance(previous, dict) and previous.get("kept") is False and not _upgraded(result)
            and previous.get("certificate_sha256") is not None
            and previous.get("certificate_sha256") == result.get("certificate_sha256"))


def _upgraded(result):
    """Whether the run upgraded an older OpenVox agent in place."""
    return (result.get("agent") or {}).get("upgraded") is True


def _failed_step(result):
    for step in result.get("steps") or []:
        if step.get("result") == "failed":
            return "%s failed" % step.get("name")
    return "no error recorded"


def host_outcome(run):
    """What the registered result of the role's run task says about the
    host: {category, ok, changed, message}. Category: "enrolled",
    "awaiting-signature", "failed", "disabled", "planned" (a dry run);
    after an uninstall, "removed" or "absent" (nothing was there)."""
    if run.get("skipped"):
        return {"category": "skipped", "ok": True, "changed": False, "message": "nothing ran"}
    if run.get("checksum_error"):
        return {"category": "failed", "ok": False, "changed": False, "message": run["checksum_error"]}
    if run.get("current"):
        # Asked with its status, the release's installer found the agent
        # current: it did not run.
        current = run["current"]
        return {"category": "current", "ok": True, "changed": False,
                "message": "the installer of release %s pins OpenVox agent %s, and the host runs %s: nothing to "
                           "upgrade" % (current.get("release"), current.get("pinned_version"),
                                        current.get("version"))}
    rc, result = run.get("rc"), run.get("result")
    if run.get("timed_out"):
        # Stopped by the role: whatever the installer wrote says only that.
        why = (result or {}).get("error") or run.get("last_line") or "exit status %s" % rc
        return {"category": "failed", "ok": False, "changed": False,
                "message": "fenwarde-install did not finish within %s s (fenwarde_install_run_timeout) and was "
                           "stopped: %s%s" % (run["timed_out"], why, _install_log(run))}
    if rc is None:
        # The module itself failed before the installer ran.
        return {"category": "failed", "ok": False, "changed": False,
                "message": run.get("msg") or "fenwarde-install did not run"}
    if result is None:
        return {"category": "failed", "ok": False, "changed": False,
                "message": "fenwarde-install failed (exit status %s; %s): %s%s"
                           % (rc, run.get("result_error") or "no result", run.get("last_line"), _install_log(run))}
    outcome = result.get("outcome")
    if rc == 0 and outcome == "enrolled":
        return {"category": "enrolled", "ok": True, "changed": True, "message": _enrolled_message(result)}
    if rc == 0 and outcome == "disabled":
        return {"category": "disabled", "ok": True, "changed": False,
                "message": "the agent is disabled on this host: fenwarde-install installed nothing%s"
                           % (": " + result["error"] if result.get("error") else "")}
    if rc == 0 and outcome == "planned":
        return {"category": "planned", "ok": True, "changed": False, "message": "planned (dry run): nothing changed"}
    if rc == 0 and outcome == "removed":
        return {"category": "removed", "ok": True, "changed": True,
                "message": "uninstalled%s: the agent, its service and configuration removed"
                           % (" " + result["certname"] if result.get("certname") else "")}
    if rc == 0 and outcome == "absent":
        return {"category": "absent", "ok": True, "changed": False, "message": "nothing to uninstall"}
    # An outcome this role does not know, or one that contradicts the exit
    # status, is named.
    words = _FAILURE_WORDS.get(outcome, "failed")
    known = outcome in _FAILURE_WORDS
    return {"category": "awaiting-signature" if outcome == "awaiting-signature" else "failed", "ok": False,
            "changed": False,
            "message": "fenwarde-install %s (exit status %s%s): %s%s"
                       % (words, rc, "" if known else ", outcome %s" % outcome,
                          result.get("error") or _failed_step(result), _install_log(run))}


def host_report(run, state, check_mode=False, would_run=""):
    """The role's report of a host: {ok, would_change, message}, from its
    enrolment state and the registered result of its run task."""
    if state.get("enrolled") and state.get("ask_release") and check_mode:
        return {"ok": True, "would_change": True,
                "message": "%s: would copy the release's installer and ask it whether the agent is older than it "
                           "pins; if so, %s" % (state.get("reason"), would_run)}
    if state.get("enrolled") and not state.get("ask_release"):
        return {"ok": True, "would_change": False, "message": "%s: nothing to do" % state.get("reason")}
    if check_mode:
        # Why the host is not enrolled, and what would run.
        return {"ok": True, "would_change": True, "message": "%s: %s" % (state.get("reason"), would_run)}
    outcome = host_outcome(run)
    return {"ok": outcome["ok"], "would_change": False, "message": outcome["message"]}


def _get(hostvars, host, name):
    try:
        value = hostvars[host].get(name)
    except KeyError:
        return None
    return value if isinstance(value, dict) else None


def _error(hostvars, host):
    """The error a task of the role failed the host with (kept by its
    rescue), or None."""
    try:
        value = hostvars[host].get("_fenwarde_error")
    except KeyError:
        return None
    return value if isinstance(value, str) and value else None


def fleet_summary(hosts, hostvars, check_mode=False):
    """The play's summary (a list of lines) from the variables the role
    registered on each of HOSTS: how many hosts are enrolled (of them, how
    many were enrolled already, how many were migrated from another agent
    and how many had their OpenVox agent upgraded in place), awaiting
    signature, failed, and each failed host's error."""
    counts = {"enrolled": 0, "already": 0, "migrated": 0, "upgraded": 0, "awaiting-signature": 0, "failed": 0,
              "disabled": 0, "planned": 0, "removed": 0, "absent": 0, "would": 0, "would-ask": 0, "unreached": 0}
    details = []
    for host in hosts:
        state, run = _get(hostvars, host, "_fenwarde_state"), _get(hostvars, host, "_fenwarde_run")
        if run is not None and not run.get("skipped"):
            outcome = host_outcome(run)
            if outcome["category"] == "current":
                counts["enrolled"] += 1
                counts["already"] += 1
                continue
            counts[outcome["category"]] = counts.get(outcome["category"], 0) + 1
            if outcome["category"] == "enrolled" and _migrated(run.get("result") or {}):
                counts["migrated"] += 1
            if outcome["category"] == "enrolled" and _upgraded(run.get("result") or {}):
                counts["upgraded"] += 1
            if not outcome["ok"]:
                details.append("%s: %s: %s" % (_FAILURE_WORDS.get(outcome["category"], "failed"), host,
                                               outcome["message"]))
        elif state is not None and state.get("enrolled") and state.get("ask_release") and check_mode:
            counts["enrolled"] += 1
            counts["already"] += 1
            counts["would-ask"] += 1
        elif state is not None and state.get("enrolled"):
            counts["enrolled"] += 1
            counts["already"] += 1
        elif state is not None and check_mode and not state.get("failed"):
            counts["would"] += 1
        elif state is not None or _error(hostvars, host):
            counts["failed"] += 1
            state = state or {}
            if _error(hostvars, host):
                why = _error(hostvars, host)
            elif state.get("unreachable"):
                why = "unreachable: %s" % state.get("msg")
            elif state.get("failed") and state.get("msg"):
                why = state["msg"]
            else:
                why = "stopped before fenwarde-install ran (see its error above)"
            details.append("failed: %s: %s" % (host, why))
        else:
            counts["unreached"] += 1
    head = "fenwarde-install on %d host%s%s: %d enrolled%s, %d awaiting signature, %d failed" % (
        len(hosts), "" if len(hosts) == 1 else "s", " (check mode)" if check_mode else "",
        counts["enrolled"],
        " (%s)" % ", ".join(w for w in ("%d already" % counts["already"] if counts["already"] else "",
                                        "%d migrated" % counts["migrated"] if counts["migrated"] else "",
                                        "%d upgraded" % counts["upgraded"] if counts["upgraded"] else "") if w)
        if counts["already"] or counts["migrated"] or counts["upgraded"] else "",
        counts["awaiting-signature"], counts["failed"])
    for key, words in (("disabled", "with the agent disabled"), ("planned", "planned (dry run)"),
                       ("removed", "uninstalled"), ("absent", "with nothing to uninstall"),
                       ("would", "would be enrolled"),
                       ("would-ask", "whose release's installer would be asked for an upgrade"),
                       ("unreached", "not reached")):
        if counts[key]:
            head += ", %d %s" % (counts[key], words)
    return [head] + details


class FilterModule(object):
    def filters(self):
        return {
            "fenwarde_install_package": release_package,
            "fenwarde_install_release_version": release_version,
            "fenwarde_install_flag_pairs": flag_pairs,
            "fenwarde_install_network_args": network_args,
            "fenwarde_install_outcome": host_outcome,
            "fenwarde_install_report": host_report,
            "fenwarde_install_summary": fleet_summary,
        }
