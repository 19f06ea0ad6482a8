# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-
# Upgrades the devices of one site with zelquist-cli on that site's host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: zelquist_upgrade
short_description: Upgrade the firmware of a site's network devices with zelquist-cli
description:
  - Runs C(zelquist-cli) on the managed host (the site's host, where the zelquist-cli package is installed)
    and writes one firmware image to every device in C(devices) over TFTP, several at once.
  - The module never speaks TFTP itself; it starts C(zelquist-cli --hosts - --json) once (through
    C(AnsibleModule.run_command)), with the devices on standard input. No password is ever on a command line or in
    the result. C(password) reaches zelquist-cli on a pipe of its own (C(--password-file /dev/fd/N)). A device's
    own password is written to a file of its own (mode 0600, named by the device's line, C(password-file=N)) in a
    folder made for the run (mode 0700, under C(XDG_RUNTIME_DIR) when that is private to the user, else the
    temporary folder), which zelquist-cli is given with C(--password-dir) and which is removed when the run ends,
    however it ends. zelquist-cli takes password files named by a list only from inside such a folder.
  - A problem with one of the listed devices (a name that does not resolve, two names for one address) names the
    device and its line in the play's C(devices), not zelquist-cli's line of its standard input.
  - Idempotent by the image's SHA-256 (C(sha256)) and the site's upgrade journal. A device is its address; a
    device whose newest journal entry at its address that reached it (a write request was sent) is an upgrade
    with this digest is skipped (C(--skip-upgraded)) unless C(force) is set. Local failures, skips, dry runs and
    devices never started neither skip nor un-skip a device.
  - A device is not taken back from the image the journal shows last written whole to it (attempts it refused,
    never answered or that broke off change nothing there) unless C(allow_rollback) is set. With C(image_version)
    on this run and the one that wrote that image, an older version is refused; without versions, an image
    written there before that one. It is reported C(not_started) with reason C(rollback_refused), and its
    C(status) names the image the journal shows, with its digest, version and date.
  - A journal line that cannot be read and may be about one of the devices fails the task before anything is sent
    (C(reason) C(unreadable_journal)), naming the journal, the line and why.
  - A name that resolves to more than one address fails the task before anything is sent (C(several_addresses)).
  - Every warning of zelquist-cli (a journal that cannot be written, a journal started by this run) becomes an
    Ansible warning, and the result holds zelquist-cli's C(stderr).
  - In check mode C(zelquist-cli --dry-run) does everything short of sending (names, image, digest, the skip and
    rollback decisions) and the result tells which devices would be upgraded; nothing is sent and the journal is
    not written.
  - In diff mode the result shows, per device, the image the journal shows before the run and the one after it (or
    after a real run, in check mode), by file name, version and the start of its SHA-256.
  - The module fails when more than C(allowed_failures) devices were not upgraded or skipped, or the run itself
    failed; the result holds every device's outcome either way.
version_added: "1.0.0"
author:
  - The zelquist developers (zelquist@example.org)
extends_documentation_fragment: zelquist.firmware.zelquist
options:
  devices:
    description:
      - The devices to upgrade, by four-part IPv4 address or by host name (resolved on the managed host, IPv4 only).
      - "An item may be a mapping C({device: NAME_OR_ADDRESS, password: ITS_PASSWORD}) for a device with a password
        of its own; devices given without one use C(password). These passwords are kept out of logs and results
        as C(password) is."
      - With C(canary), the first C(canary) devices of this list go first.
    type: list
    elements: raw
    required: true
  image:
    description: Path of the firmware image on the managed host.
    type: path
    required: true
  sha256:
    description:
      - The image's SHA-256 as 64 hex digits. An image with another digest is refused before anything is sent.
      - The key of the skip decision, together with the journal.
    type: str
    required: true
  password:
    description:
      - The password of every device given without one of its own. Handed to zelquist-cli on a pipe; keep it in
        ansible-vault.
      - Required unless every device has its own.
    type: str
  jobs:
    description: Devices upgraded at once (zelquist-cli C(--jobs); its default follows the site host's cores and memory).
    type: int
  tries:
    description: Tries per packet (zelquist-cli C(--tries); default the stored count, 3).
    type: int
  max_failures:
    description:
      - Failure budget (zelquist-cli C(--max-failures), 1 or more). Once this many devices have failed, no new device
        starts; the rest are reported C(not_started) with reason C(failure_budget).
      - The starts are paced so that the budget bounds the damage at any C(jobs), C(wait_back) included (a device is
        in flight until its wait ends). A new device starts only while the devices failed plus those in flight are
        fewer than C(max_failures) plus the devices upgraded, so a bad image or a wrong password that fails every
        device reaches at most C(max_failures) devices, and the failures never exceed C(max_failures) plus the
        devices upgraded. Each device upgraded lets two more start, up to C(jobs).
      - The budget counts this task's devices on this host (one zelquist-cli run); across hosts and tasks the play's
        C(serial) and C(max_fail_percentage) decide. C(allowed_failures) only decides whether the task fails and
        starts or holds back nothing.
    type: int
  canary:
    description: The first this many devices go first; the others start only when every one of them was upgraded.
    type: int
  wait_back:
    description:
      - After each upload, wait up to this many seconds for the device to go away and come back, told by
        C(probe_port), a connection held across the upload reset, or a connection refused or unanswered, then one
        accepted. A device that does not come back fails with reason C(not_back), one that provably never went away
        (the held connection still open at the end) with C(no_restart). One that accepts connections but was never
        seen away, with no connection held to prove it stayed, is upgraded with C(wait_back) C(back_unproven).
    type: int
  probe_port:
    description: The TCP port that C(wait_back) probes (zelquist-cli's default 22).
    type: int
  max_time:
    description: Seconds after which one device's attempt is ended (reason C(max_time)).
    type: int
  adaptive:
    description: The adaptive data phase (false is zelquist-cli C(--no-adaptive)).
    type: bool
    default: true
  blksize:
    description:
      - Ask each device for data blocks of this many bytes (8 to 65464, RFC 2348; zelquist-cli C(--blksize)). A device
        that ignores the option gets 512-byte blocks.
    type: int
  windowsize:
    description:
      - Ask each device to take this many blocks per acknowledgement (1 to 65535, RFC 7440; zelquist-cli
        C(--windowsize)). Far links gain the most. A device that ignores the option gets one block at a time.
    type: int
  tsize:
    description:
      - Tell each device the image's size in the request (RFC 2349; zelquist-cli C(--tsize)), so that one whose flash
        cannot hold it refuses before it erases anything. That refusal ("disk full") ends the device's attempt at once.
    type: bool
    default: false
  timeout:
    description:
      - Ask each device to re-send its acknowledgement after this many seconds of silence (1 to 255, RFC 2349;
        zelquist-cli C(--timeout)). This is the device's own time-out, not one of the task.
    type: int
  force:
    description: Upgrade devices even when the journal shows them upgraded with this digest.
    type: bool
    default: false
  allow_rollback:
    description:
      - Send the image also to devices the rollback check refuses it for (zelquist-cli C(--allow-rollback)).
    type: bool
    default: false
  image_version:
    description:
      - The image's version (zelquist-cli C(--image-version)), kept in the journal with each device's attempt. The
        rollback check then compares it with the version of the image last written whole to a device, in Debian's
        ordering (C(2.4) < C(2.5) < C(2.10), C(1.0~rc1) < C(1.0), an epoch C(1:) first), and refuses only an older
        one; the same version is no rollback. Give it on every run, so every image in the journal has one.
      - A text or a whole number. Quote it in YAML (C("2.10")); an unquoted 2.10 is the number 2.1, so a number
        with a fraction is refused.
    type: raw
  allowed_failures:
    description:
      - The task fails only when more than this many devices were not upgraded or skipped; C(failed_devices) lists
        them either way. A failure of the whole run (a wrong digest, say) always fails the task.
    type: int
    default: 0
  journal_create:
    description:
      - With C(journal), start that journal when it does not exist yet (zelquist-cli C(--journal-create)), with a
        warning. Set it for a site's first run only.
      - By default a C(journal) that does not exist fails the task before anything is sent (C(error) with reason
        C(local_file), "the upgrade journal does not exist"), so that a mistyped path, which would show no
        device upgraded, never upgrades every device again. With C(force) no device is skipped, and the journal
        need not exist.
    type: bool
    default: false
  retry_refused:
    description:
      - Send a write request that a device refused again, up to C(tries) (zelquist-cli C(--retry-refused)).
      - By default one refusal ends the device's attempt (reason C(refused)), so a wrong password in the vault
        reaches each device once and does not lock accounts on devices that lock them after failed logins.
    type: bool
    default: false
attributes:
  check_mode:
    description: Runs zelquist-cli C(--dry-run) and reports which devices would be upgraded; nothing is sent.
    support: full
  diff_mode:
    description: Shows per device the image digest before (from the site's journal) and after the run.
    support: full
notes:
  - The module runs on the managed host; TFTP devices are reachable only from their own site.
  - One inventory host per device (as network inventories keep them) works with C(delegate_to) the site's host;
    see the collection's examples.
seealso:
  - module: zelquist.firmware.zelquist_history
'''

EXAMPLES = r'''
- name: Upgrade the site's switches
  zelquist.firmware.zelquist_upgrade:
    devices: "{{ zelquist_devices }}"
    image: /srv/firmware/fw-2.4.img
    sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
    password: "{{ vault_zelquist_password }}"
    journal: /var/lib/zelquist/journal.jsonl
    canary: 1
    max_failures: 2
    wait_back: 300
  register: upgrade

- name: Devices with passwords of their own (from ansible-vault); one failed device is tolerated
  zelquist.firmware.zelquist_upgrade:
    devices:
      - {device: 10.0.7.11, password: "{{ vault_passwords['10.0.7.11'] }}"}
      - {device: 10.0.7.12, password: "{{ vault_passwords['10.0.7.12'] }}"}
      - 10.0.7.13
    password: "{{ vault_zelquist_password }}"
    image: /srv/firmware/fw-2.4.img
    sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
    allowed_failures: 1

- name: Show what a run would do, without sending anything
  zelquist.firmware.zelquist_upgrade:
    devices: [10.0.7.11, 10.0.7.12, switch-13.site.example]
    image: /srv/firmware/fw-2.4.img
    sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
    password: "{{ vault_zelquist_password }}"
  check_mode: true
'''

RETURN = r'''
changed:
  description: True when some device was written to (in check mode, when some device would be upgraded).
  returned: always
  type: bool
failed:
  description: True when some device was not upgraded or skipped, or zelquist-cli could not run.
  returned: always
  type: bool
schema:
  description: The version of zelquist-cli's JSON lines that the results come from.
  returned: always
  type: int
  sample: 2
devices:
  description: Per device as given in C(devices), its outcome. Keys are null where zelquist-cli gave no value.
  returned: always
  type: dict
  sample:
    10.0.7.11: {result: upgraded, reason: null, device_error: null, seconds: 47.2, retries: 0, back_after: 41.0}
    10.0.7.12:
      result: failed
      reason: refused
      device_error: {code: 0, message: Flash locked}
      seconds: 0.1
      retries: 2
      back_after: null
  contains:
    result:
      description: The device's result; null when zelquist-cli reported nothing for the device.
      type: str
      choices: [upgraded, failed, cancelled, skipped, would_upgrade, not_started]
    reason:
      description:
        - Why it was not a plain success; null on a plain success. zelquist-cli(1) and zelquist-result.schema.json
          say what each means. Before anything is sent - C(local_file), C(digest_mismatch), C(invalid_address),
          C(name_lookup), C(several_addresses), C(unreadable_journal), C(rollback_refused) (its C(status) names the
          image the journal shows), C(skipped). Held back - C(failure_budget), C(canary_failed), C(stopped) (a stop
          signal before the device started). On the way - C(refused), C(no_answer),
          C(bad_option_ack) (the device answered the options with an acknowledgement that could not be taken), C(transfer_failed),
          C(device_error) (the device's own ERROR after it accepted), C(second_session), C(local_network),
          C(cancelled), C(interrupted), C(max_time). After the upload (C(wait_back)) - C(not_back), C(no_restart).
      type: str
      choices: [refused, no_answer, bad_option_ack, transfer_failed, local_file, digest_mismatch, invalid_address, name_lookup,
                several_addresses, local_network, cancelled, interrupted, max_time, skipped, failure_budget,
                canary_failed, stopped, not_back, no_restart, unreadable_journal, rollback_refused, device_error,
                second_session]
    device_error:
      description: The device's own ERROR, C(code) and C(message) (escaped), when it sent one.
      type: dict
    address:
      description: The IPv4 address the device resolved to.
      type: str
    exit:
      description: zelquist-cli's exit status for this device.
      type: int
    status:
      description: The last status text.
      type: str
    seconds:
      description: How long the attempt took.
      type: float
    retries:
      description: Failed tries of both phases.
      type: int
    accepted:
      description: Whether the device accepted the write request.
      type: bool
    bytes_acked:
      description: Bytes the device acknowledged.
      type: int
    back_after:
      description: With C(wait_back), seconds until the device came back.
      type: float
    wait_back:
      description:
        - With C(wait_back), the wait's outcome, C(back), C(back_unproven), C(not_back), C(no_restart) or
          C(stopped). C(back_unproven) (up, its restart not seen) and a stop signal during the wait (C(stopped))
          leave the device C(upgraded), the image written.
      type: str
    write_requests:
      description: Write requests sent, the first and every repeat.
      type: int
    sessions:
      description:
        - Sessions of the device that received the image whole. 2 or more when a repeated request opened a session
          of its own on the device (which empties the image), which was served too; a late session that could not
          be served fails the device with reason C(second_session).
      type: int
upgraded:
  description: Devices upgraded by this run.
  returned: always
  type: list
  elements: str
skipped_devices:
  description:
    - Devices the journal shows upgraded with this digest already.
    - Not C(skipped), which is Ansible's own flag for a task that did not run (as C(failed) is for a failed one).
  returned: always
  type: list
  elements: str
would_upgrade:
  description: In check mode, the devices a run would upgrade.
  returned: always
  type: list
  elements: str
failed_devices:
  description: Devices neither upgraded nor skipped (failed, cancelled, not started or not reported).
  returned: always
  type: list
  elements: str
summary:
  description: zelquist-cli's closing summary (C(devices), C(results) and C(reasons) counted, C(image), C(sha256),
    C(seconds), C(exit)); missing from an older zelquist-cli (schema 1).
  returned: when the run got as far as its devices
  type: dict
msg:
  description: The counts of upgraded, skipped, would-be-upgraded and failed devices, and each failure's reason.
  returned: always
  type: str
  sample: "2 upgraded, 0 skipped, 0 would be upgraded, 1 failed; 10.0.7.12: refused: Flash locked"
rc:
  description: zelquist-cli's exit status (0 all done, 7 some device not upgraded; see zelquist-cli(1)).
  returned: when zelquist-cli ran
  type: int
stdout:
  description: zelquist-cli's standard output (its JSON lines).
  returned: when zelquist-cli ran
  type: str
stderr:
  description: zelquist-cli's standard error (progress, status lines, errors and warnings, per device), as it wrote
    it.
  returned: when zelquist-cli ran
  type: str
diff:
  description: In diff mode, per device the image before and after, as its file name, version (when known) and the
    first 12 hex digits of its SHA-256 (C(null) where the journal knows none).
  returned: in diff mode
  type: dict
error:
  description: zelquist-cli's run-level failure (C(result) C(error), C(reason), C(message), C(exit)), when the run
    could not start (a bad option value or device, an unreadable image or journal, a digest mismatch). A
    C(message) about a line of the device list names the device and its line in C(devices).
  returned: when the run could not start
  type: dict
  contains:
    reason:
      description: Why the run could not start; C(usage) for a wrong use (a bad option value or device line).
      type: str
      choices: [usage, refused, no_answer, bad_option_ack, transfer_failed, local_file, digest_mismatch, invalid_address,
                name_lookup, several_addresses, local_network, cancelled, interrupted, max_time, skipped,
                failure_budget, canary_failed, stopped, not_back, no_restart, unreadable_journal, rollback_refused,
                device_error, second_session]
    message:
      description: What went wrong.
      type: str
'''

from ansible.module_utils.basic import AnsibleModule, _load_params
from ansible_collections.zelquist.firmware.plugins.module_utils.zelquist_cli import (
    SCHEMA, CliOutputError, SHA256_HEX, count_problem, device_entries, device_passwords, history_argv, image_diff,
    image_version_problem, parse_json_lines, password_problem, run_cli, summarize_upgrade, upgrade_argv)


class PasswordsInDevicesHidden(AnsibleModule):
    """An AnsibleModule that hides the passwords given inside devices as it
    hides no_log options: in the invocation it logs, in every result, and
    from the very first output (a failed validation of another option)."""

    def __init__(self, **kwargs):
        self.device_passwords = device_passwords(_load_params().get('devices'))
        super(PasswordsInDevicesHidden, self).__init__(**kwargs)

    def _log_invocation(self):
        self.no_log_values.update(self.device_passwords)
        super(PasswordsInDevicesHidden, self)._log_invocation()

    def _return_formatted(self, kwargs):
        self.no_log_values.update(self.device_passwords)
        super(PasswordsInDevicesHidden, self)._return_formatted(kwargs)


def main():
    module = PasswordsInDevicesHidden(
        argument_spec=dict(
            devices=dict(type='list', elements='raw', required=True),
            image=dict(type='path', required=True),
            sha256=dict(type='str', required=True),
            password=dict(type='str', no_log=True),
            jobs=dict(type='int'),
            tries=dict(type='int'),
            max_failures=dict(type='int'),
            canary=dict(type='int'),
            wait_back=dict(type='int'),
            probe_port=dict(type='int'),
            max_time=dict(type='int'),
            journal=dict(type='path'),
            adaptive=dict(type='bool', default=True),
            blksize=dict(type='int'),
            windowsize=dict(type='int'),
            tsize=dict(type='bool', default=False),
            timeout=dict(type='int'),
            force=dict(type='bool', default=False),
            allow_rollback=dict(type='bool', default=False),
            image_version=dict(type='raw'),
            allowed_failures=dict(type='int', default=0),
            journal_create=dict(type='bool', default=False),
            retry_refused=dict(type='bool', default=False),
            executable=dict(type='path', default='zelquist-cli'),
        ),
        supports_check_mode=True,
    )
    params = module.params
    entries, problem = device_entries(params['devices'])
    devices = [entry[0] for entry in entries]
    if not problem and params['password'] is None and any(entry[1] is None for entry in entries):
        problem = 'password is required for the devices given without one of their own'
    problem = (problem or (params['password'] is not None and password_problem(params['password']))
               or (None if SHA256_HEX.match(params['sha256']) else 'sha256 needs 64 hex digits')
               or (params['allowed_failures'] < 0 and 'allowed_failures cannot be negative')
               or count_problem(params)
               or image_version_problem(params['image_version']))
    if problem:
        module.fail_json(msg=problem)
    if not devices:
        module.exit_json(changed=False, schema=SCHEMA, devices={}, upgraded=[], skipped_devices=[], would_upgrade=[],
                         failed_devices=[], msg='no devices')
    executable = module.get_bin_path(params['executable'], required=True)

    def run_command(argv, data, pass_fds):
        # expand_user_and_vars off: an image path is taken as it is written.
        return module.run_command(argv, data=data, binary_data=True, pass_fds=pass_fds, expand_user_and_vars=False)

    history = []
    if module._diff:
        status, out, err = run_command(history_argv(executable, params['journal']), '', ())
        try:
            history = parse_json_lines(out) if status == 0 else []
        except CliOutputError:
            history = []
        if status != 0:
            module.warn('diff: the journal could not be read: %s' % err.strip()[-500:])

    try:
        status, out, err = run_cli(
            run_command, lambda path, folder: upgrade_argv(executable, params, module.check_mode, path, folder),
            entries, password=params['password'])
    except OSError as e:
        # The pipe or the password folder: its path and why, never a password.
        module.fail_json(msg='the passwords could not be handed to zelquist-cli: %s' % e)
    try:
        result = summarize_upgrade(devices, parse_json_lines(out), status, err, module.check_mode,
                                   params['allowed_failures'])
    except CliOutputError as e:
        module.fail_json(msg=str(e), rc=status, stdout=out, stderr=err)
    # Every warning of zelquist-cli (a journal that cannot be written, a
    # journal that does not exist yet, ...) reaches the play.
    for warning in result.pop('warnings_from_cli'):
        module.warn('zelquist-cli: %s' % warning)
    result.update(rc=status, stdout=out, stderr=err)
    if module._diff:
        result['diff'] = image_diff(devices, history, result, params['sha256'], params['image'],
                                    params['image_version'])
    if result['failed']:
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
