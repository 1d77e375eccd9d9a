# The fleet test's connection to its sandboxed hosts: the nsenter connection
# of the community.docker collection, with pipelining. That plugin already
# hands a command's input to its standard input, which is all pipelining
# needs, but does not declare it; the role is measured as it runs over ssh
# with pipelining on (a module and its arguments on the connection's
# standard input, no file on the host).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: nsenter_pipelined
short_description: community.docker.nsenter with pipelining
description:
  - Runs commands in the namespaces of a process with nsenter, modules pipelined.
options:
  nsenter_pid:
    description: The process whose namespaces are entered.
    type: int
    default: 1
    vars:
      - name: ansible_nsenter_pid
"""

from ansible_collections.community.docker.plugins.connection.nsenter import Connection as _Nsenter


class Connection(_Nsenter):
    transport = "nsenter_pipelined"
    has_pipelining = True
