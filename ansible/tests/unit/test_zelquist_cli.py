# SPDX-License-Identifier: MIT
# The modules' reading of zelquist-cli's JSON lines, on recorded lines, and
# the way the password reaches the program.
#   python3 -m unittest discover -s ansible/tests/unit

import json
import os
import sys
import tempfile
import textwrap
import unittest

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
                  'journal': '/var/lib/zelquist/site.jsonl', 'adaptive': False, 'force': False}
        self.assertEqual(cli.upgrade_argv('zelquist-cli', params, True, '/dev/fd/5'), [
            'zelquist-cli', '--json', '--hosts=-', '--password-file=/dev/fd/5', '--sha256=' + SHA, '--jobs=8',
            '--max-failures=1', '--canary=1', '--wait-back=60', '--probe-port=2222',
            '--journal=/var/lib/zelquist/site.jsonl', '--skip-upgraded', '--no-adaptive', '--dry-run',
            '--', '-fw.img'])
        params.update(force=True, adaptive=True)
        argv = cli.upgrade_argv('zelquist-cli', params, False, '/dev/fd/5')
        self.assertFalse({'--skip-upgraded', '--no-adaptive', '--dry-run'} & set(argv))

    def test_devices_and_passwords_that_cannot_be_one_line_are_refused(self):
        self.assertIsNone(cli.device_problem(['10.0.0.1', 'switch-2.site.example']))
        for devices in (['a', 'a'], [''], ['a b'], ['a#b'], ['a\nb'], [7]):
            with self.subTest(devices=devices):
                self.assertIsNotNone(cli.device_problem(devices))
        self.assertIsNone(cli.password_problem(PASSWORD))
        for password in ('a\nb', 'a\rb', 'a\0b', 'x' * 5000):
            with self.subTest(password=password[:10]):
                self.assertIsNotNone(cli.password_problem(password))


class RunCli(unittest.TestCase):
    def test_the_password_comes_on_a_pipe_and_never_on_the_command_line(self):
        with tempfile.TemporaryDirectory() as scratch:
            fake = os.path.join(scratch, 'fake-cli')
            with open(fake, 'w') as f:
                f.write(textwrap.dedent('''\
                    #!%s
                    import json, os, stat, sys
                    path = next(a for a in sys.argv if a.startswith('--password-file=')).split('=', 1)[1]
                    print(json.dumps({'argv': sys.argv, 'hosts': sys.stdin.read(),
                                      'password': open(path, encoding='utf-8').read(),
                                      'fifo': stat.S_ISFIFO(os.stat(path).st_mode)}))
                    ''' % sys.executable))
            os.chmod(fake, 0o700)
            status, out, _ = cli.run_cli(None, stdin_text='a\nb\n', password=PASSWORD,
                                         builder=lambda path: [fake, '--password-file=' + path])
            seen = json.loads(out)
            self.assertEqual(status, 0)
            self.assertEqual(seen['password'], PASSWORD + '\n')
            self.assertTrue(seen['fifo'])
            self.assertEqual(seen['hosts'], 'a\nb\n')
            self.assertNotIn(PASSWORD, ' '.join(seen['argv']))


class SelectHistory(unittest.TestCase):
    def test_entries_by_name_or_address_oldest_first_and_the_latest_of_each(self):
        records = cli.parse_json_lines('\n'.join([
            line('a', 'failed', 'refused'), line('sw-b', 'upgraded', address='10.0.0.2'),
            line('c', 'upgraded'), line('a', 'upgraded')]))
        selected = cli.select_history(records, ['a', '10.0.0.2'])
        self.assertEqual([(e['device'], e['result']) for e in selected['entries']],
                         [('a', 'failed'), ('sw-b', 'upgraded'), ('a', 'upgraded')])
        self.assertEqual(selected['latest']['a']['result'], 'upgraded')
        self.assertEqual(set(selected['latest']), {'a', 'sw-b'})
        self.assertEqual(len(cli.select_history(records, None, 2)['entries']), 2)
        self.assertEqual(cli.select_history(records, None, 0)['entries'], [])


if __name__ == '__main__':
    unittest.main()
