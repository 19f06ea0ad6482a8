# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-
# Reads a site's upgrade journal through zelquist-cli --history.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: zelquist_history
short_description: Read the upgrade journal of a site's host
description:
  - Runs C(zelquist-cli --history=all --json) on the managed host and returns the journal's entries as data, for
    the given devices, image digest, time and result. Reads only; safe in check mode.
  - A journal that cannot be read (a symbolic link, a folder others can write, a read error) fails the task,
    with zelquist-cli's message and C(stderr); it never looks like an empty history.
version_added: "1.0.0"
author:
  - The zelquist developers (zelquist@example.org)
extends_documentation_fragment: zelquist.firmware.zelquist
options:
  devices:
    description: Only entries for these devices (as given to the upgrade, or by their resolved address).
      All devices when left out.
    type: list
    elements: str
  sha256:
    description: Only entries for the image with this SHA-256 (64 hex digits).
    type: str
  since:
    description:
      - Only entries of attempts started at or after this time (UTC). Handed to zelquist-cli C(--since) as it is,
        so it takes what zelquist-cli(1) says that takes, such as C(2026-05-01), C(2026-05-01T10:00),
        C(2026-05-01T10:00:00), C(today), C(yesterday) or C(3 days ago); one it cannot read fails the task with
        its message.
      - Quote a date in YAML (C("2026-05-01")), so that it stays a text.
    type: str
  result:
    description: Only entries with this result (zelquist-cli C(--result)).
    type: str
    choices: [upgraded, failed, cancelled, skipped, would_upgrade, not_started]
  count:
    description:
      - Only the last this many matching entries in C(entries). C(latest) still looks at every matching entry.
    type: int
attributes:
  check_mode:
    description: Reads only, the same in check mode.
    support: full
  diff_mode:
    description: Changes nothing, so there is nothing to show.
    support: none
seealso:
  - module: zelquist.firmware.zelquist_upgrade
'''

EXAMPLES = r'''
- name: What the site's journal says about these switches and this image
  zelquist.firmware.zelquist_history:
    devices: "{{ zelquist_devices }}"
    sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
    journal: /var/lib/zelquist/journal.jsonl
  register: history

- name: Devices whose last attempt was no upgrade (a re-run's skips do not count)
  ansible.builtin.debug:
    msg: "{{ history.latest | dict2items | rejectattr('value.result', 'equalto', 'upgraded') | map(attribute='key') }}"

- name: This month's failures at the site
  zelquist.firmware.zelquist_history:
    since: "2026-05-01"
    result: failed
    journal: /var/lib/zelquist/journal.jsonl
'''

RETURN = r'''
schema:
  description: The version of the JSON lines the module gives (the entries keep the schema they were written with).
  returned: always
  type: int
  sample: 2
entries:
  description: The matching journal entries, oldest first, each one of zelquist-cli's JSON lines (schema 1 or 2;
    C(start), C(program), C(operator) (who ran it; C(account) too when run through sudo), C(device), C(address),
    C(image), C(bytes), C(sha256), C(image_version) when the run was given one, C(result), C(reason),
    C(device_error), C(exit), C(status), C(seconds), C(retries), C(accepted), C(bytes_acked), C(back_after),
    C(request_sent), C(wait_back), C(write_requests), C(sessions); see zelquist-result.schema.json).
  returned: always
  type: list
  elements: dict
latest:
  description:
    - Per device (as recorded in the journal), its newest matching entry whose attempt reached the device, that
      is, sent it a write request. What the device runs follows from these attempts alone, by the same rule as
      zelquist-cli C(--skip-upgraded).
    - An entry says so itself (C(request_sent)). An older line without it counts unless its result is C(skipped),
      C(would_upgrade) or C(not_started), or its reason is one that ends before anything is sent (C(local_file),
      C(digest_mismatch), C(invalid_address), C(name_lookup), C(skipped), C(failure_budget)).
    - So a re-run's C(skipped) line, a dry run, a refused rollback or a device never started is never a device's
      latest; a device with no such entry is not in C(latest).
  returned: always
  type: dict
rc:
  description: zelquist-cli's exit status.
  returned: when zelquist-cli ran
  type: int
stderr:
  description: zelquist-cli's standard error (a journal that could not be read, unreadable lines skipped).
  returned: when zelquist-cli ran
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zelquist.firmware.plugins.module_utils.zelquist_cli import (
    RESULTS, CliOutputError, SHA256_HEX, history_argv, parse_json_lines, run_error, select_history)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            devices=dict(type='list', elements='str'),
            sha256=dict(type='str'),
            since=dict(type='str'),
            result=dict(type='str', choices=list(RESULTS)),
            count=dict(type='int'),
            journal=dict(type='path'),
            executable=dict(type='path', default='zelquist-cli'),
        ),
        supports_check_mode=True,
    )
    params = module.params
    if params['sha256'] is not None and not SHA256_HEX.match(params['sha256']):
        module.fail_json(msg='sha256 needs 64 hex digits')
    if params['count'] is not None and params['count'] < 0:
        module.fail_json(msg='count cannot be negative')
    executable = module.get_bin_path(params['executable'], required=True)
    argv = history_argv(executable, params['journal'], params['sha256'], params['since'], params['result'])
    status, out, err = module.run_command(argv, expand_user_and_vars=False)
    try:
        records = parse_json_lines(out)
    except CliOutputError as e:
        module.fail_json(msg=str(e), rc=status, stderr=err)
    failure = run_error(records)
    if status != 0 or failure is not None:
        module.fail_json(msg='zelquist-cli --history failed: %s' % (failure.get('message') if failure else err.strip()),
                         rc=status, error=failure, stderr=err)
    module.exit_json(changed=False, rc=status, stderr=err,
                     **select_history(records, params['devices'], params['count']))


if __name__ == '__main__':
    main()
