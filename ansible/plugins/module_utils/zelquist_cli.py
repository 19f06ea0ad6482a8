# SPDX-License-Identifier: MIT
# -*- coding: utf-8 -*-
# What the modules share: how zelquist-cli is started (no password ever on
# its command line: the run's on a pipe, each device's own in a private
# folder that lives only as long as the run) and how its JSON lines
# (schema 2, and the device lines of schema 1 in older journals) become the
# modules' results. Plain Python, no Ansible, so the
# parsing is tested on its own.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import re
import shutil
import stat
import tempfile

SCHEMA = 2
# Schema 2 added the summary line and the reason rollback_refused; a device
# line of schema 1 reads the same.
READABLE_SCHEMAS = (1, 2)

# Per device, the keys of zelquist-cli's result line that the module hands on.
DEVICE_KEYS = ('address', 'result', 'reason', 'device_error', 'exit', 'status', 'seconds', 'retries',
               'accepted', 'bytes_acked', 'back_after', 'wait_back', 'write_requests', 'sessions')

# Results and the list of the module's result each one lands in. Anything
# else (failed, cancelled, not_started, or no line at all) is a failure and
# lands in failed_devices. A plain "skipped" or "failed" would not do: they
# are Ansible's own flags, and a list in them marks the whole task.
RESULT_LISTS = {
    'upgraded': 'upgraded',
    'skipped': 'skipped_devices',
    'would_upgrade': 'would_upgrade',
}

# The results zelquist-cli writes (docs/zelquist-result.schema.json).
RESULTS = ('upgraded', 'failed', 'cancelled', 'skipped', 'would_upgrade', 'not_started')

# A journal line that does not say whether a write request went out
# (request_sent, missing on older lines) is judged as zelquist-cli judges
# it: these results and reasons end before anything is sent; any other
# outcome may have reached the device.
NEVER_SENT_RESULTS = ('skipped', 'would_upgrade', 'not_started')
NEVER_SENT_REASONS = ('local_file', 'digest_mismatch', 'invalid_address', 'name_lookup', 'skipped',
                      'failure_budget', 'usage')

# zelquist-cli's exit statuses for a fleet run that ended as planned: every
# device done, or some device not upgraded.
FLEET_EXITS = (0, 7)

# A pipe holds at least this much without a reader (the run's password is
# written before zelquist-cli starts); the CLI takes far less.
MAX_PASSWORD_BYTES = 4096

SHA256_HEX = re.compile(r'^[0-9A-Fa-f]{64}$')


class CliOutputError(Exception):
    """zelquist-cli wrote something this module cannot read."""


def parse_json_lines(text):
    """Every non-blank line of text as a JSON object of a schema this module reads."""
    records = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError:
            raise CliOutputError('line %d of zelquist-cli --json output is no JSON: %r' % (number, line[:200]))
        if not isinstance(record, dict):
            raise CliOutputError('line %d of zelquist-cli --json output is no JSON object' % number)
        if record.get('schema') not in READABLE_SCHEMAS:
            raise CliOutputError('line %d of zelquist-cli --json output has schema %r; this module reads schema %s'
                                 % (number, record.get('schema'), ' and '.join(map(str, READABLE_SCHEMAS))))
        records.append(record)
    return records


def device_entries(devices):
    """The devices as (device, own password or None) pairs, and why they
    cannot go into a hosts file (None when they can). An item is a name or
    an address, or a mapping {device: ..., password: ...}."""
    entries = []
    for item in devices:
        password = None
        if isinstance(item, dict):
            unknown = sorted(set(item) - {'device', 'password'})
            if unknown or 'device' not in item:
                return [], 'a device mapping takes device and password only, and device is required (got %s)' % (
                    ', '.join(map(str, sorted(item))) or 'nothing')
            password = item.get('password')
            item = item['device']
            if password is not None:
                if not isinstance(password, str):
                    return [], 'the password of %r must be a string' % (item,)
                why = password_problem(password)
                if why:
                    return [], 'device %r: %s' % (item, why)
        entries.append((item, password))
    seen = set()
    for device in (entry[0] for entry in entries):
        if not isinstance(device, str) or not device:
            return [], 'a device must be a name or an address, not %r' % (device,)
        if any(c.isspace() or ord(c) < 0x20 or c == '#' for c in device):
            return [], 'device %r holds a blank, a control character or #' % (device,)
        if device in seen:
            return [], 'device %r is listed twice' % (device,)
        seen.add(device)
    return entries, None


def device_passwords(devices):
    """Every password given inside devices: values no output may show."""
    if not isinstance(devices, list):
        return set()
    return set(item['password'] for item in devices
               if isinstance(item, dict) and isinstance(item.get('password'), str) and item['password'])


def password_problem(password):
    """Why the password cannot be handed to zelquist-cli as one line, or None."""
    if '\n' in password or '\r' in password or '\0' in password:
        return 'the password holds a line break or a NUL character'
    if len(password.encode('utf-8')) > MAX_PASSWORD_BYTES:
        return 'the password is longer than %d bytes' % MAX_PASSWORD_BYTES
    return None


# Options that count devices, as zelquist-cli takes them: 1 or more. A
# budget of 0 would start nothing; unset is no budget.
COUNTS_FROM_ONE = (
    ('max_failures', 'once that many devices failed, no new device starts: 1 stops at the first failure'),
    ('canary', 'the number of devices that go first'),
)


def count_problem(params):
    """Why a count option cannot be handed to zelquist-cli, or None."""
    for name, meaning in COUNTS_FROM_ONE:
        value = params.get(name)
        if value is not None and value < 1:
            return '%s needs a number of 1 or more (%s)' % (name, meaning)
    return None


def image_version_problem(version):
    """Why version cannot go to zelquist-cli as --image-version, or None
    (zelquist-cli checks the text itself). YAML reads an unquoted 2.10 as
    the number 2.1: a number with a fraction would be another version, so
    it is refused, as is anything but a text or a whole number."""
    if version is None or (isinstance(version, str) and version):
        return None
    if isinstance(version, int) and not isinstance(version, bool):
        return None
    return ('image_version must be a text such as "2.10" (quote it: YAML reads an unquoted 2.10 as the number 2.1), '
            'not %r' % (version,))


def option_args(pairs):
    """--name=value for every (name, value) whose value is set."""
    return ['--%s=%s' % (name, value) for name, value in pairs if value is not None]


def upgrade_argv(executable, params, check_mode, password_path, password_dir=None):
    """zelquist-cli's command line for an upgrade of params['devices']
    (given on standard input) with the run's password read from
    password_path (None: every device has its own) and the devices' own
    password files named relative to password_dir (None: there are none)."""
    argv = [executable, '--json', '--hosts=-', '--sha256=' + params['sha256'].lower()]
    if password_path is not None:
        argv.append('--password-file=' + password_path)
    if password_dir is not None:
        argv.append('--password-dir=' + password_dir)
    argv += option_args([
        ('jobs', params.get('jobs')),
        ('tries', params.get('tries')),
        ('max-failures', params.get('max_failures')),
        ('canary', params.get('canary')),
        ('wait-back', params.get('wait_back')),
        ('probe-port', params.get('probe_port')),
        ('max-time', params.get('max_time')),
        ('journal', params.get('journal')),
        ('blksize', params.get('blksize')),
        ('windowsize', params.get('windowsize')),
        ('timeout', params.get('timeout')),
        ('image-version', params.get('image_version')),
    ])
    if not params.get('force'):
        argv.append('--skip-upgraded')
    # Only when asked: a journal that does not exist is otherwise refused, so
    # that a mistyped path cannot make every device look never upgraded.
    if params.get('journal') and params.get('journal_create'):
        argv.append('--journal-create')
    if params.get('retry_refused'):
        argv.append('--retry-refused')
    if params.get('allow_rollback'):
        argv.append('--allow-rollback')
    if params.get('tsize'):
        argv.append('--tsize')
    if params.get('adaptive') is False:
        argv.append('--no-adaptive')
    if check_mode:
        argv.append('--dry-run')
    # The image last, after '--', so that no path is read as an option.
    return argv + ['--', params['image']]


def history_argv(executable, journal=None, sha256=None, since=None, result=None):
    """zelquist-cli's command line for every journal entry that matches;
    since goes as it is given (zelquist-cli reads the dates)."""
    return [executable, '--history=all', '--json'] + option_args([
        ('journal', journal),
        ('sha256', sha256.lower() if sha256 else None),
        ('since', since),
        ('result', result),
    ])


def private_runtime_dir():
    """XDG_RUNTIME_DIR when it is a folder of this user's that nobody else
    may enter (memory-backed on most systems, and emptied at logout), else
    None."""
    folder = os.environ.get('XDG_RUNTIME_DIR')
    if not folder or not os.path.isabs(folder):
        return None
    try:
        info = os.lstat(folder)
    except OSError:
        return None
    if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid() and not info.st_mode & 0o077:
        return folder
    return None


def write_secret(path, secret):
    """secret and a newline into a new file at path that only its owner may
    read; an existing file or a link there is an error, never followed."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, 'O_NOFOLLOW', 0) | getattr(os, 'O_CLOEXEC', 0)
    fd = os.open(path, flags, 0o600)
    try:
        # The umask may take bits away, never add them; this sets exactly these.
        os.fchmod(fd, 0o600)
        data = secret.encode('utf-8') + b'\n'
        while data:
            data = data[os.write(fd, data):]
    finally:
        os.close(fd)


def hosts_lines(entries):
    """Standard input for zelquist-cli --hosts=-: one line per device, in
    order, and the name of each device's own password file (its line
    number, in the password folder) after it."""
    return ''.join(device + ('' if own is None else ' password-file=%d' % number) + '\n'
                   for number, (device, own) in enumerate(entries, 1))


def run_cli(run_command, argv_for, entries, password=None):
    """Runs zelquist-cli through run_command(argv, data, pass_fds) (the
    module's run_command) for the devices of entries ((device, own password
    or None) pairs, which become the hosts lines on standard input);
    returns its (exit status, stdout, stderr). argv_for(password_path,
    password_dir) makes the command line.

    No password is ever on a command line. The run's password (password_path
    None when no device needs it) travels on a pipe that holds only it and
    its newline, read from /dev/fd/N; the pipe is filled and its write end
    closed before the program starts, so it never waits for us. Each
    device's own is a file of its own (mode 0600) in a folder made for this
    run (mode 0700, in XDG_RUNTIME_DIR when that is private, else the
    temporary folder): zelquist-cli takes list-named password files only
    from inside the folder given by --password-dir. The file is named by the
    device's line. The folder is removed when the run ends, however it
    ends."""
    owns = [entry[1] for entry in entries]
    read_fds = []
    folder = None
    try:
        password_path = None
        if password is not None and None in owns:
            read_fd, write_fd = os.pipe()
            read_fds.append(read_fd)
            try:
                os.write(write_fd, password.encode('utf-8') + b'\n')
            finally:
                os.close(write_fd)
            password_path = '/dev/fd/%d' % read_fd
        if any(own is not None for own in owns):
            folder = tempfile.mkdtemp(prefix='zelquist-passwords-', dir=private_runtime_dir())
            for number, own in enumerate(owns, 1):
                if own is not None:
                    write_secret(os.path.join(folder, str(number)), own)
        return run_command(argv_for(password_path, folder), hosts_lines(entries), tuple(read_fds))
    finally:
        for fd in read_fds:
            os.close(fd)
        if folder is not None:
            shutil.rmtree(folder)


def run_record(records, kind):
    """The run's own record of this kind ("error" or "summary"), or None."""
    for record in records:
        if record.get('result') == kind:
            return record
    return None


def run_error(records):
    """The run-level failure record ("result": "error"), or None."""
    return run_record(records, 'error')


def cli_warnings(records):
    """The messages of zelquist-cli's warning records, in order."""
    return [record.get('message', '') for record in records if record.get('result') == 'warning']


# zelquist-cli names a bad line of its hosts list "FILE:LINE: "; the module's
# list is standard input, "-", which the play never wrote. A message starts
# a line of standard error (after the program's name) or of the JSON error's
# message, whose lines are joined by "; ". Device names hold no blanks, so a
# "; " ends a line's message.
LIST_LINE = re.compile(r'(^|\n|; |zelquist-cli: )-:([0-9]+): ((?:[^;\n]|;(?! ))*)')
SAME_DEVICE = re.compile(r'is the device of line ([0-9]+)$')


def list_lines_named(text, devices):
    """text with each "-:N: " of zelquist-cli's messages about its hosts
    list (the module's devices, one a line) naming the device of line N and
    the play's list instead; "the device of line N" gets its name too, and
    a message that starts with the device's name loses that repeat."""
    def device_of(number):
        return devices[int(number) - 1] if 1 <= int(number) <= len(devices) else None

    def named(match):
        start, number, message = match.groups()
        device = device_of(number)
        if device is None:
            return match.group(0)
        if message.startswith(device + ': '):
            message = message[len(device) + 2:]  # named once is enough
        same = SAME_DEVICE.search(message)
        if same and device_of(same.group(1)) is not None:
            message += ' (%s)' % device_of(same.group(1))
        return "%s%s (line %s of the play's device list): %s" % (start, device, number, message)
    return LIST_LINE.sub(named, text) if text else text


def summarize_upgrade(devices, records, exit_status, stderr, check_mode, allowed_failures=0):
    """The zelquist_upgrade result from zelquist-cli's JSON lines.

    Every device asked for gets an entry; one without a result line is a
    failure ("result": null), never silently dropped. "failed" is true when
    the run failed, or more than allowed_failures devices did (the list of
    failures is there either way)."""
    result = {'schema': SCHEMA, 'devices': {}, 'upgraded': [], 'skipped_devices': [], 'would_upgrade': [],
              'failed_devices': []}
    error = run_error(records)
    if error is not None and isinstance(error.get('message'), str):
        error = dict(error, message=list_lines_named(error['message'], devices))
    summary = run_record(records, 'summary')
    if summary is not None:
        result['summary'] = summary
    result['warnings_from_cli'] = [list_lines_named(warning, devices) for warning in cli_warnings(records)]
    for record in records:
        if record.get('result') in ('error', 'summary', 'warning'):
            continue
        device = record.get('device')
        if device not in devices:
            raise CliOutputError('zelquist-cli reported a device that was not asked for: %r' % (device,))
        if device in result['devices']:
            raise CliOutputError('zelquist-cli reported device %r twice' % (device,))
        result['devices'][device] = dict((key, record.get(key)) for key in DEVICE_KEYS)
    for device in devices:
        entry = result['devices'].setdefault(device, dict((key, None) for key in DEVICE_KEYS))
        result[RESULT_LISTS.get(entry['result'], 'failed_devices')].append(device)

    written = [d for d, e in result['devices'].items()
               if e['result'] == 'upgraded' or e['accepted'] or (e['bytes_acked'] or 0) > 0]
    result['changed'] = bool(result['would_upgrade']) if check_mode else bool(written)

    problems = []
    run_failed = True
    if error is not None:
        result['error'] = error
        problems.append('zelquist-cli: %s (%s)' % (error.get('message'), error.get('reason')))
    elif exit_status not in FLEET_EXITS:
        problems.append('zelquist-cli ended with exit status %s: %s' % (
            exit_status, list_lines_named(stderr.strip()[-2000:], devices)))
    else:
        run_failed = False
    for device in result['failed_devices'] if error is None else ():
        entry = result['devices'][device]
        why = entry['reason'] or 'no result'
        if entry['device_error']:
            why += ': %s' % entry['device_error'].get('message')
        problems.append('%s: %s' % (device, why))
    if error is not None:
        # The run stopped before any device: none of them failed on its own.
        result['msg'] = 'nothing attempted'
    else:
        result['msg'] = '%d upgraded, %d skipped, %d would be upgraded, %d failed' % (
            len(result['upgraded']), len(result['skipped_devices']), len(result['would_upgrade']),
            len(result['failed_devices']))
    if problems:
        result['msg'] += '; ' + '; '.join(problems)
    result['failed'] = run_failed or len(result['failed_devices']) > (allowed_failures or 0)
    return result


def wrote_image(record):
    """Whether the journal entry wrote its image whole (upgraded, or written
    and then not seen back)."""
    if not record.get('sha256'):
        return False
    return record.get('result') == 'upgraded' or (
        bool(record.get('accepted')) and record.get('bytes') is not None
        and record.get('bytes_acked') == record.get('bytes'))


def image_name(path, version, digest):
    """An image as a reader knows it: its file name and version, then its
    digest, shortened, to tell apart files of the same name."""
    name = os.path.basename(path or '') or '(unnamed image)'
    if version:
        name += ' ' + str(version)
    return '%s (SHA-256 %s)' % (name, digest[:12]) if digest else name


def image_diff(devices, history, result, sha256, image, image_version=None):
    """Diff mode: per device the image the journal shows it holding before
    the run (file name, version, digest), and the one it holds (or would
    hold) after."""
    before = {}
    for device in devices:
        written = [r for r in history if (r.get('device') == device or r.get('address') == device)
                   and wrote_image(r)]
        last = written[-1] if written else None
        before[device] = image_name(last.get('image'), last.get('image_version'), last['sha256']) if last else None
    after = dict(before)
    for device in result['upgraded'] + result['would_upgrade']:
        after[device] = image_name(image, image_version, sha256.lower())
    for device, entry in result['devices'].items():
        if entry.get('accepted') and entry.get('result') != 'upgraded':
            after[device] = 'unknown: %s' % (entry.get('reason') or entry.get('result'))
    return {'before': before, 'after': after,
            'before_header': 'images by the journal', 'after_header': 'images after this run'}


def reached_device(record):
    """Whether the journal entry's attempt reached its device (a write
    request went out), as zelquist-cli's --skip-upgraded decides it."""
    if isinstance(record.get('request_sent'), bool):
        return record['request_sent']
    return record.get('result') not in NEVER_SENT_RESULTS and record.get('reason') not in NEVER_SENT_REASONS


def select_history(records, devices=None, count=None):
    """The journal entries for the devices (by name as given or by
    address; all when None), oldest first, at most the last count, and per
    device its newest matching entry that reached it (count leaves that
    alone: a re-run's skips cannot push the last real attempt out)."""
    wanted = set(devices or ())
    entries = [r for r in records if not wanted or r.get('device') in wanted or r.get('address') in wanted]
    latest = {}
    for entry in entries:
        if reached_device(entry):
            latest[entry.get('device')] = entry
    if count is not None:
        entries = entries[-count:] if count > 0 else []
    return {'schema': SCHEMA, 'entries': entries, 'latest': latest}
