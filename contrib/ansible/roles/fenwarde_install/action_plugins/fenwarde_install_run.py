# The controller's side of the fenwarde_install role's install: puts the
# release package (and a pinned CA certificate, if any) into a temporary
# directory of the host (one file transfer each), runs the module of the
# same name there (one module run; it copies the package into its root-only
# directory, hashing what it copies, and gives the installer a time limit),
# and
# writes the install log of a host whose install did not succeed to the
# controller, mode 0600.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

display = Display()

# Passed to the module as they are.
_MODULE_ARGS = ("name", "sha256", "remote_dir", "args", "token", "challenge_password", "result_file", "install_log",
                "timeout", "if_outdated")


def write_private(path, text):
    """Writes TEXT to PATH whole, mode 0600 (also when PATH existed with
    other bits), in a directory mode 0700: the log is root's alone on the
    host, and its owner's alone here."""
    b_path = to_bytes(path, errors="surrogate_or_strict")
    directory = os.path.dirname(b_path) or b"."
    if not os.path.isdir(directory):
        os.makedirs(directory, 0o700)
    os.chmod(directory, 0o700)
    temporary = b_path + b".part"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "wb") as f:
            fd = None
            f.write(to_bytes(text, errors="surrogate_or_strict"))
    finally:
        if fd is not None:
            os.close(fd)
    os.rename(temporary, b_path)


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        if self._play_context.check_mode:
            result.update(skipped=True, msg="check mode: nothing runs")
            return result
        args = self._task.args
        for key in ("src", "name", "sha256", "remote_dir", "result_file"):
            if not args.get(key):
                raise AnsibleActionFail("%s is required" % key)
        source = self._find_needle("files", args["src"])

        tmpdir = self._connection._shell.tmpdir or self._make_tmp_path()
        try:
            remote = self._connection._shell.join_path(tmpdir, os.path.basename(args["name"]))
            self._transfer_file(source, remote)
            paths = [tmpdir, remote]
            module_args = dict((k, args[k]) for k in _MODULE_ARGS if k in args)
            module_args["package"] = remote
            if args.get("ca_src"):
                ca = self._connection._shell.join_path(tmpdir, "puppet-ca.pem")
                self._transfer_file(self._find_needle("files", args["ca_src"]), ca)
                paths.append(ca)
                module_args["ca_file"] = ca
            self._fixup_perms2(paths, execute=False)
            result.update(self._execute_module(module_name="fenwarde_install_run", module_args=module_args,
                                               task_vars=task_vars))
        finally:
            self._remove_tmp_path(tmpdir)

        text = result.pop("install_log_text", None)
        result["install_log_copy"] = None
        if text is not None and args.get("log_dest"):
            try:
                write_private(args["log_dest"], text)
                result["install_log_copy"] = args["log_dest"]
            except (IOError, OSError) as e:
                display.warning("could not keep the install log in %s: %s" % (args["log_dest"], to_text(e)))
        return result
