# SPDX-License-Identifier: MIT
# The modules' reading of zelquist-cli's JSON lines, on recorded lines, and
# the way the passwords reach the program.
#   python3 -m unittest discover -s ansible/tests/unit

import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'plugins', 'module_utils'))
import zelquist_cli as cli  # noqa: E402

SHA = 'ab' * 32
PASSWORD = 'pw-4d7\u00e9 with blanks'


def line(device, result, reason=None, **extra):
    record = {'schema': 1, 'program': 'zelquist-cli', 'start': '2026-12-12T22:00:00Z', 'device': device,
              'address': device, 'image': '/srv/fw.img', 'bytes': 70000, 'sha256': SHA, 'result': result,
              'reason': reason, 'exit': 0, 'status': '', 'seconds': 0.5, 'retries': 0, 'accepted': False,
              'bytes_acked': 0}
    record.update(extra)
    return json.dumps(record)


class ParseJsonLines(unittest.TestCase):
    def test_lines_of_schema_1_are_read_and_blank_lines_skipped(self):
        records = cli.parse_json_lines(line('10.0.0.1', 'upgraded') + '\n\n' + line('10.0.0.2', 'skipped', 'skipped'))
        self.assertEqual([r['device'] for r in records], ['10.0.0.1', '10.0.0.2'])

    def test_what_is_not_an_object_of_a_known_schema_is_refused(self):
        for text in ('upgraded', '[1, 2]', '{"device": "10.0.0.1", "result": "upgraded"}',
                     line('10.0.0.1', 'upgraded').replace('"schema": 1', '"schema": 3')):
            with self.subTest(text=text):
                with self.assertRaises(cli.CliOutputError):
                    cli.parse_json_lines(text)


class SummarizeUpgrade(unittest.TestCase):
    def summarize(self, devices, lines, status=0, check_mode=False):
        return cli.summarize_upgrade(devices, cli.parse_json_lines('\n'.join(lines)), status, '', check_mode)

    def test_each_outcome_lands_in_its_list(self):
        # device, its line, the list it belongs in, whether it counts as written
        table = [
            ('a', line('a', 'upgraded', accepted=True, bytes_acked=70000, back_after=12.5), 'upgraded', True),
            ('b', line('b', 'skipped', 'skipped'), 'skipped_devices', False),
            ('c', line('c', 'failed', 'refused', exit=4, device_error={'code': 0, 'message': 'Flash locked'}),
             'failed_devices', False),
            ('d', line('d', 'failed', 'interrupted', accepted=True, bytes_acked=1024), 'failed_devices', True),
            ('e', line('e', 'not_started', 'failure_budget', exit=7), 'failed_devices', False),
            ('f', line('f', 'failed', 'not_back', accepted=True, bytes_acked=70000, exit=9), 'failed_devices', True),
        ]
        for device, text, where, written in table:
            with self.subTest(device=device):
                result = self.summarize([device], [text], status=0 if where != 'failed_devices' else 7)
                self.assertEqual(result[where], [device])
                self.assertEqual(result['changed'], written)
                self.assertEqual(result['failed'], where == 'failed_devices')
        result = self.summarize(['a', 'c'], [table[0][1], table[2][1]], status=7)
        self.assertEqual(result['devices']['a']['back_after'], 12.5)
        self.assertEqual(result['devices']['c']['device_error'], {'code': 0, 'message': 'Flash locked'})
        self.assertIn('c: refused: Flash locked', result['msg'])

    def test_a_device_without_a_line_is_a_failure(self):
        result = self.summarize(['a', 'b'], [line('a', 'upgraded', accepted=True)], status=143)
        self.assertEqual(result['failed_devices'], ['b'])
        self.assertIsNone(result['devices']['b']['result'])
        self.assertTrue(result['failed'])
        self.assertIn('exit status 143', result['msg'])

    def test_a_run_level_error_fails_with_its_message(self):
        error = json.dumps({'schema': 1, 'program': 'zelquist-cli', 'result': 'error', 'reason': 'digest_mismatch',
                            'message': 'fw.img: SHA-256 differs', 'exit': 3})
        result = self.summarize(['a'], [error], status=3)
        self.assertTrue(result['failed'])
        self.assertEqual(result['error']['reason'], 'digest_mismatch')
        self.assertEqual(result['failed_devices'], ['a'])
        self.assertIn('SHA-256 differs', result['msg'])
        self.assertTrue(result['msg'].startswith('nothing attempted'), result['msg'])
        self.assertNotIn('a: no result', result['msg'], 'no device failed on its own')

    def test_every_warning_of_the_cli_is_handed_on(self):
        warnings = [json.dumps({'schema': 1, 'program': 'zelquist-cli', 'result': 'warning', 'message': text})
                    for text in ('cannot add to the upgrade journal: /j: Permission denied',
                                 '--skip-upgraded: no upgrade journal yet, no device is skipped: /j')]
        result = self.summarize(['a'], [warnings[0], line('a', 'upgraded', accepted=True), warnings[1]])
        self.assertEqual(result['warnings_from_cli'], [
            'cannot add to the upgrade journal: /j: Permission denied',
            '--skip-upgraded: no upgrade journal yet, no device is skipped: /j'])
        self.assertEqual(result['upgraded'], ['a'])
        self.assertFalse(result['failed'])

    def test_a_stop_during_the_wait_back_leaves_the_device_upgraded(self):
        result = self.summarize(['a'], [line('a', 'upgraded', accepted=True, exit=143, wait_back='stopped')],
                                status=143)
        self.assertEqual(result['upgraded'], ['a'])
        self.assertEqual(result['devices']['a']['wait_back'], 'stopped')

    def test_allowed_failures_fail_the_task_only_when_more_devices_failed(self):
        lines = [line('a', 'upgraded', accepted=True), line('b', 'failed', 'refused', exit=4),
                 line('c', 'not_started', 'rollback_refused', exit=11)]
        error = json.dumps({'schema': 2, 'program': 'zelquist-cli', 'result': 'error', 'reason': 'digest_mismatch',
                            'message': 'SHA-256 mismatch', 'exit': 3})
        # allowed, lines, exit status, whether the task fails
        table = [(0, lines, 7, True), (1, lines, 7, True), (2, lines, 7, False), (5, [error], 3, True),
                 (5, lines[:1], 143, True)]
        for allowed, given, status, failed in table:
            with self.subTest(allowed=allowed, status=status):
                result = cli.summarize_upgrade(['a', 'b', 'c'], cli.parse_json_lines('\n'.join(given)), status, '',
                                               False, allowed)
                self.assertEqual(result['failed'], failed)
                if given is lines:
                    self.assertEqual(result['failed_devices'], ['b', 'c'])
                    self.assertIn('c: rollback_refused', result['msg'])

    def test_the_summary_line_is_kept_apart_from_the_devices(self):
        summary = json.dumps({'schema': 2, 'program': 'zelquist-cli', 'result': 'summary', 'devices': 1,
                              'results': {'upgraded': 1}, 'reasons': {}, 'image': '/srv/fw.img', 'sha256': SHA,
                              'seconds': 1.5, 'exit': 0})
        result = self.summarize(['a'], [line('a', 'upgraded', accepted=True), summary])
        self.assertEqual((result['upgraded'], result['summary']['results']), (['a'], {'upgraded': 1}))

    def test_the_diff_shows_each_devices_image_before_and_after(self):
        other = 'cd' * 32
        history = cli.parse_json_lines('\n'.join([
            line('a', 'upgraded', sha256=other), line('a', 'failed', 'refused'),
            line('sw-b', 'upgraded', address='10.0.0.2', sha256=other),
            line('c', 'failed', 'interrupted', accepted=True, bytes_acked=1024, sha256=other)]))
        result = self.summarize(['a', '10.0.0.2', 'c'], [
            line('a', 'upgraded', accepted=True), line('10.0.0.2', 'skipped', 'skipped'),
            line('c', 'failed', 'interrupted', accepted=True, bytes_acked=512)], status=7)
        diff = cli.image_diff(['a', '10.0.0.2', 'c'], history, result, SHA.upper(), '/srv/fw-2.1.img', '2.1')
        was = 'fw.img (SHA-256 %s)' % other[:12]
        self.assertEqual(diff['before'], {'a': was, '10.0.0.2': was, 'c': None})
        self.assertEqual(diff['after'], {'a': 'fw-2.1.img 2.1 (SHA-256 %s)' % SHA[:12], '10.0.0.2': was,
                                         'c': 'unknown: interrupted'})

    def test_check_mode_changes_only_when_a_device_would_be_upgraded(self):
        lines = [line('a', 'would_upgrade'), line('b', 'skipped', 'skipped')]
        result = self.summarize(['a', 'b'], lines, check_mode=True)
        self.assertEqual((result['would_upgrade'], result['skipped_devices'], result['changed']), (['a'], ['b'], True))
        result = self.summarize(['b'], lines[1:], check_mode=True)
        self.assertFalse(result['changed'])

    def test_a_device_not_asked_for_or_reported_twice_is_refused(self):
        for devices, lines in ((['a'], [line('z', 'upgraded')]), (['a'], [line('a', 'upgraded')] * 2)):
            with self.subTest(lines=lines):
                with self.assertRaises(cli.CliOutputError):
                    self.summarize(devices, lines)


class Arguments(unittest.TestCase):
    def test_upgrade_command_line(self):
        params = {'devices': ['a'], 'image': '-fw.img', 'sha256': SHA.upper(), 'jobs': 8, 'tries': None,
                  'max_failures': 1, 'canary': 1, 'wait_back': 60, 'probe_port': 2222, 'max_time': None,
                  'journal': '/var/lib/zelquist/site.jsonl', 'adaptive': False, 'force': False,
                  'blksize': 1428, 'windowsize': 16, 'allow_rollback': True, 'image_version': '1:2.10~rc1',
                  'tsize': True, 'timeout': 3}
        # Without journal_create (the module's default) a journal that does
        # not exist stays an error of zelquist-cli's.
        self.assertEqual(cli.upgrade_argv('zelquist-cli', params, True, '/dev/fd/5', '/run/user/1000/pw'), [
            'zelquist-cli', '--json', '--hosts=-', '--sha256=' + SHA, '--password-file=/dev/fd/5',
            '--password-dir=/run/user/1000/pw', '--jobs=8',
            '--max-failures=1', '--canary=1', '--wait-back=60', '--probe-port=2222',
            '--journal=/var/lib/zelquist/site.jsonl', '--blksize=1428', '--windowsize=16', '--timeout=3',
            '--image-version=1:2.10~rc1', '--skip-upgraded', '--allow-rollback', '--tsize',
            '--no-adaptive', '--dry-run', '--', '-fw.img'])
        self.assertIn('--journal-create', cli.upgrade_argv('zelquist-cli', dict(params, journal_create=True), False,
                                                           None))
        params.update(force=True, adaptive=True, journal_create=False, allow_rollback=False, image_version=None,
                      tsize=False)
        argv = cli.upgrade_argv('zelquist-cli', params, False, None)
        self.assertFalse({'--skip-upgraded', '--no-adaptive', '--dry-run', '--journal-create', '--retry-refused',
                          '--allow-rollback', '--tsize'} & set(argv))
        self.assertFalse([a for a in argv if a.startswith(('--image-version', '--password-file', '--password-dir'))])
        params.update(retry_refused=True)
        self.assertIn('--retry-refused', cli.upgrade_argv('zelquist-cli', params, False, '/dev/fd/5'))

    def test_the_failure_budget_is_the_clis_and_allowed_failures_only_the_verdict(self):
        # max_failures is zelquist-cli's budget as it is, so its bound on the
        # devices reached holds for the task; allowed_failures never reaches
        # the command line.
        params = {'devices': ['a'], 'image': 'fw.img', 'sha256': SHA, 'max_failures': 2, 'allowed_failures': 5}
        argv = cli.upgrade_argv('zelquist-cli', params, False, '/dev/fd/5')
        self.assertIn('--max-failures=2', argv)
        self.assertEqual(argv, cli.upgrade_argv('zelquist-cli', dict(params, allowed_failures=0), False, '/dev/fd/5'))
        argv = cli.upgrade_argv('zelquist-cli', dict(params, max_failures=None), False, '/dev/fd/5')
        self.assertFalse([a for a in argv if a.startswith('--max-failures')])

    def test_counts_below_one_are_refused_before_anything_runs(self):
        for params, problem in (({'max_failures': 0}, 'max_failures needs a number of 1 or more'),
                                ({'max_failures': -3}, 'max_failures needs a number of 1 or more'),
                                ({'canary': 0, 'max_failures': 2}, 'canary needs a number of 1 or more'),
                                ({'max_failures': 1, 'canary': 1}, None),
                                ({'max_failures': None, 'canary': None}, None)):
            with self.subTest(params=params):
                found = cli.count_problem(params)
                if problem is None:
                    self.assertIsNone(found)
                else:
                    self.assertTrue(found and found.startswith(problem), found)

    def test_an_image_version_is_a_text_or_a_whole_number(self):
        # YAML reads an unquoted 2.10 as 2.1: such a number never becomes a version.
        for version in (None, '2.10', '1:2.5~rc1-2', 3):
            with self.subTest(version=version):
                self.assertIsNone(cli.image_version_problem(version))
        for version in (2.1, '', True, ['2.5']):
            with self.subTest(version=version):
                self.assertIn('quote it', cli.image_version_problem(version))

    def test_devices_and_passwords_that_cannot_be_one_line_are_refused(self):
        self.assertEqual(cli.device_entries(['10.0.0.1', {'device': 'switch-2.site.example', 'password': PASSWORD},
                                             {'device': 'sw-3'}]),
                         ([('10.0.0.1', None), ('switch-2.site.example', PASSWORD), ('sw-3', None)], None))
        for devices in (['a', 'a'], [''], ['a b'], ['a#b'], ['a\nb'], [7], ['a', {'device': 'a', 'password': 'x'}],
                        [{'password': 'x'}], [{'device': 'a', 'pasword': 'x'}], [{'device': 'a', 'password': 'x\ny'}],
                        [{'device': 'a', 'password': 7}]):
            with self.subTest(devices=devices):
                entries, problem = cli.device_entries(devices)
                self.assertIsNotNone(problem)
                self.assertNotIn('x\ny', problem)
        self.assertIsNone(cli.password_problem(PASSWORD))
        for password in ('a\nb', 'a\rb', 'a\0b', 'x' * 5000):
            with self.subTest(password=password[:10]):
                self.assertIsNotNone(cli.password_problem(password))


def subprocess_run_command(argv, data, pass_fds):
    """What AnsibleModule.run_command does with these arguments."""
    process = subprocess.run(argv, input=data.encode('utf-8'), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             pass_fds=pass_fds, check=False)
    return process.returncode, process.stdout.decode('utf-8'), process.stderr.decode('utf-8')


# A stand-in for zelquist-cli that tells what reached it: its command line,
# its standard input, and each password with the kind of file it came from.
FAKE_CLI = """\
import json, os, stat, sys
def read(path, follow=False):
    info = os.stat(path) if follow else os.lstat(path)
    return {'password': open(path, encoding='utf-8').read(), 'fifo': stat.S_ISFIFO(info.st_mode),
            'regular': stat.S_ISREG(info.st_mode), 'mode': stat.S_IMODE(info.st_mode), 'owner': info.st_uid}
option = dict(a.split('=', 1) for a in sys.argv if a.startswith('--password-'))
folder = option.get('--password-dir')
hosts = sys.stdin.read()
own = dict((line.split()[0], dict(read(os.path.join(folder, line.split('password-file=')[1])),
                                  name=line.split('password-file=')[1]))
           for line in hosts.splitlines() if 'password-file=' in line)
print(json.dumps({'argv': sys.argv, 'hosts': hosts, 'own': own, 'folder': folder,
                  'folder_mode': stat.S_IMODE(os.lstat(folder).st_mode) if folder else None,
                  'run': read(option['--password-file'], True) if '--password-file' in option else None}))
"""


class RunCli(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.fake = os.path.join(self.scratch, 'fake-cli')
        with open(self.fake, 'w') as f:
            f.write('#!%s\n%s' % (sys.executable, FAKE_CLI))
        os.chmod(self.fake, 0o700)
        # A private runtime folder of the test's own, so that nothing is left
        # in the user's.
        self.runtime = os.path.join(self.scratch, 'runtime')
        os.mkdir(self.runtime, 0o700)
        environment = mock.patch.dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        environment.start()
        self.addCleanup(environment.stop)

    def argv_for(self, path, folder):
        return ([self.fake] + ([] if path is None else ['--password-file=' + path])
                + ([] if folder is None else ['--password-dir=' + folder]))

    def test_the_runs_password_on_a_pipe_each_devices_own_in_a_private_folder_gone_afterwards(self):
        other = 'another pw'
        # devices, the run's password, the run's that reaches the program, the devices' own
        table = [([('a', None), ('b', None)], PASSWORD, PASSWORD, {}),
                 ([('a', other), ('b', None)], PASSWORD, PASSWORD, {'a': (other, '1')}),
                 ([('a', other), ('b', None), ('c', PASSWORD)], None, None, {'a': (other, '1'), 'c': (PASSWORD, '3')})]
        for entries, password, run, own in table:
            with self.subTest(entries=entries):
                status, out, err = cli.run_cli(subprocess_run_command, self.argv_for, entries, password=password)
                self.assertEqual(status, 0, err)
                seen = json.loads(out)
                self.assertEqual(seen['run'] and (seen['run']['password'], seen['run']['fifo']),
                                 run and (run + '\n', True))
                self.assertEqual(seen['hosts'].splitlines(),
                                 [d if p is None else '%s password-file=%s' % (d, own[d][1]) for d, p in entries])
                self.assertEqual(dict((d, (r['password'], r['name'])) for d, r in seen['own'].items()),
                                 dict((d, (p + '\n', n)) for d, (p, n) in own.items()))
                for found in seen['own'].values():
                    self.assertEqual((found['regular'], found['mode'], found['owner']), (True, 0o600, os.geteuid()))
                if own:
                    self.assertEqual(os.path.dirname(seen['folder']), self.runtime)
                    self.assertEqual(seen['folder_mode'], 0o700)
                else:
                    self.assertIsNone(seen['folder'])
                self.assertEqual(os.listdir(self.runtime), [], 'the password folder is gone')
                for secret in (PASSWORD, other):
                    self.assertNotIn(secret, ' '.join(seen['argv']) + seen['hosts'])

    def test_the_password_folder_goes_also_when_the_run_breaks_off(self):
        folders = []

        def breaking_run_command(argv, data, pass_fds):
            folders.extend(a.split('=', 1)[1] for a in argv if a.startswith('--password-dir='))
            self.assertTrue(os.path.isfile(os.path.join(folders[0], '1')))
            raise KeyboardInterrupt()

        with self.assertRaises(KeyboardInterrupt):
            cli.run_cli(breaking_run_command, self.argv_for, [('a', PASSWORD)])
        self.assertEqual(len(folders), 1)
        self.assertFalse(os.path.exists(folders[0]))

    def test_the_folder_goes_under_xdg_runtime_dir_only_when_that_is_private(self):
        shared = os.path.join(self.scratch, 'shared')
        os.mkdir(shared)
        os.chmod(shared, 0o755)
        link = os.path.join(self.scratch, 'link')
        os.symlink(self.runtime, link)
        # XDG_RUNTIME_DIR, the folder used (None: the temporary folder)
        table = [(self.runtime, self.runtime), (shared, None), (link, None), ('runtime', None),
                 (os.path.join(self.scratch, 'missing'), None), ('', None)]
        for runtime, used in table:
            with self.subTest(runtime=runtime):
                with mock.patch.dict(os.environ, XDG_RUNTIME_DIR=runtime):
                    self.assertEqual(cli.private_runtime_dir(), used)


class ListLinesNamed(unittest.TestCase):
    def test_a_line_of_standard_input_is_named_by_its_device_and_the_plays_list(self):
        devices = ['sw-a-1', 'sw-b-11', 'sw-b-12']
        table = [
            ('-:2: sw-b-11: Name or service not known',
             "sw-b-11 (line 2 of the play's device list): Name or service not known"),
            ('-:3: sw-b-12 (10.0.0.2) is the device of line 1; -:2: Invalid IP Address: sw-b-11',
             "sw-b-12 (line 3 of the play's device list): sw-b-12 (10.0.0.2) is the device of line 1 (sw-a-1); "
             "sw-b-11 (line 2 of the play's device list): Invalid IP Address: sw-b-11"),
            ('zelquist-cli: -:1: sw-a-1: resolves to several addresses (10.0.0.1, 10.0.0.9); name one device by '
             'its address\nzelquist-cli: -:9: beyond the list',
             "zelquist-cli: sw-a-1 (line 1 of the play's device list): resolves to several addresses "
             "(10.0.0.1, 10.0.0.9); name one device by its address\nzelquist-cli: -:9: beyond the list"),
            ('/srv/fw.img: No such file or directory; not -:2: at a start', None),
        ]
        for text, named in table:
            with self.subTest(text=text):
                self.assertEqual(cli.list_lines_named(text, devices), named or text)

    def test_a_run_error_about_a_device_line_names_the_device(self):
        error = json.dumps({'schema': 2, 'program': 'zelquist-cli', 'result': 'error', 'reason': 'name_lookup',
                            'message': '-:2: sw-b-11: Name or service not known', 'exit': 10})
        result = cli.summarize_upgrade(['sw-b-10', 'sw-b-11'], cli.parse_json_lines(error), 10,
                                       'zelquist-cli: -:2: sw-b-11: Name or service not known\n', False)
        self.assertIn("sw-b-11 (line 2 of the play's device list): Name or service not known", result['msg'])
        self.assertEqual(result['error']['message'], "sw-b-11 (line 2 of the play's device list): "
                                                     "Name or service not known")
        self.assertNotIn('-:2', result['msg'])


class SelectHistory(unittest.TestCase):
    def test_entries_by_name_or_address_oldest_first(self):
        records = cli.parse_json_lines('\n'.join([
            line('a', 'failed', 'refused'), line('sw-b', 'upgraded', address='10.0.0.2'),
            line('c', 'upgraded'), line('a', 'upgraded')]))
        selected = cli.select_history(records, ['a', '10.0.0.2'])
        self.assertEqual([(e['device'], e['result']) for e in selected['entries']],
                         [('a', 'failed'), ('sw-b', 'upgraded'), ('a', 'upgraded')])
        self.assertEqual(set(selected['latest']), {'a', 'sw-b'})
        self.assertEqual(len(cli.select_history(records, None, 2)['entries']), 2)
        self.assertEqual(cli.select_history(records, None, 0)['entries'], [])

    def test_latest_is_the_newest_attempt_that_reached_the_device(self):
        upgraded = line('a', 'upgraded', accepted=True, request_sent=True)
        # the lines after the upgrade, and which line of all is the latest (0: the upgrade)
        table = [
            ([line('a', 'skipped', 'skipped')], 0),
            ([line('a', 'would_upgrade')], 0),
            ([line('a', 'not_started', 'rollback_refused', exit=11)], 0),
            ([line('a', 'not_started', 'failure_budget')], 0),
            ([line('a', 'failed', 'local_file')], 0),
            ([line('a', 'failed', 'no_answer', request_sent=False)], 0),
            ([line('a', 'failed', 'refused')], 1),
            ([line('a', 'failed', 'no_answer', request_sent=True)], 1),
            ([line('a', 'cancelled', 'cancelled')], 1),
            ([line('a', 'failed', 'refused'), line('a', 'skipped', 'skipped')], 1),
        ]
        for after, latest in table:
            with self.subTest(after=after):
                records = cli.parse_json_lines('\n'.join([upgraded] + after))
                self.assertIs(cli.select_history(records)['latest']['a'], records[latest])
        records = cli.parse_json_lines('\n'.join([upgraded, line('a', 'skipped', 'skipped')] * 3))
        self.assertEqual(cli.select_history(records, count=1)['latest']['a']['result'], 'upgraded',
                         'count cuts the entries, never the latest')
        self.assertEqual(cli.select_history(cli.parse_json_lines(line('a', 'skipped', 'skipped')))['latest'], {})

    def test_since_and_result_go_to_zelquist_cli_as_given(self):
        self.assertEqual(cli.history_argv('zelquist-cli', '/j', SHA.upper(), '3 days ago', 'failed'),
                         ['zelquist-cli', '--history=all', '--json', '--journal=/j', '--sha256=' + SHA,
                          '--since=3 days ago', '--result=failed'])
        self.assertEqual(cli.history_argv('zelquist-cli'), ['zelquist-cli', '--history=all', '--json'])


if __name__ == '__main__':
    unittest.main()
