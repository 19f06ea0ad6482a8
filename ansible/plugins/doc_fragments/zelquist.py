# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-
# The options and requirements both modules share: each module names only
# its own.

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  journal:
    description:
      - The upgrade journal on the managed host (zelquist-cli C(--journal)); one per site, for example under
        C(/var/lib/zelquist). The default is the journal of the user the module runs as.
    type: path
  executable:
    description: The zelquist-cli program on the managed host.
    type: path
    default: zelquist-cli
requirements:
  - zelquist-cli on the managed host
'''
