# SPDX-License-Identifier: MIT
# Three sites, one playbook: the collection's staged-rollout example runs
# the zelquist_upgrade module on three hosts (connection: local), each with
# its own simulated devices on a 127.0.x.y range of its own and its own
# journal. Site A upgrades every device (a canary first, and each device
# seen coming back after its restart); at site B one device refuses, which
# the site allows (allowed_failures: 1); at site C each device has a password
# of its own from the vault, one of them wrong: only that device is refused.
# The first run starts each site's journal (journal_create); a later run
# with a mistyped journal fails the canary site and sends nothing.
# A second run (-vvv) skips what is done and tries only the failed devices
# again; zelquist_history's latest entry of a device is its last attempt,
# not the re-run's skip; check-mode runs, with that image and with a new one
# (in diff mode), report what would change and send nothing; a device line
# zelquist-cli refuses is named by its device and its line in the play's
# list. The password is
# looked for everywhere: output, journals, results, every file the runs
# left, and the process list sampled during the runs. Also: ansible-doc renders both
# modules and `ansible-galaxy collection build` works from the tree.
# Runs inside a private network namespace (tests/netns-run.sh).
#   tests/ansible-sites-test.py ZELQUIST_CLI ZELQUIST_DEVICE SOURCE_DIR
# Exits 77 (skipped) when zelquist-cli lacks an option the module drives.

import hashlib
import json
import os
import secrets
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CLI, DEVICE, SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
# Fresh for every run: a fixed one could turn up in another program's
# command line on the same machine and fail the check for no fault of ours.
PASSWORD = 'pw-' + secrets.token_hex(8)
WRONG_PASSWORD = 'wrong-' + secrets.token_hex(8)
# Site C's devices each want their own.
C1_PASSWORD = 'c1-' + secrets.token_hex(8)
C2_PASSWORD = 'c2-' + secrets.token_hex(8)
VAULT_PASS = 'vault-phrase-Kp5'
# The options of zelquist-cli that the module drives here.
NEEDED_OPTIONS = ('--json', '--hosts=-', '--password-file=/dev/null', '--sha256=' + '0' * 64, '--journal=/dev/null',
                  '--skip-upgraded', '--dry-run', '--tries=1', '--journal-create', '--password-dir=.')

# site: its address prefix and, per device, the extra options of its simulated device.
# Site A's devices restart after an image, and the playbook waits for them.
# The restart outlasts the probes' one-second cadence with room to spare, so
# a late probe on a busy machine still sees the device away.
REBOOTING = ['--tcp-port=2222', '--reboot=3']
SITES = {
    'site_a': ('127.0.1', [REBOOTING] * 3),
    'site_b': ('127.0.2', [[], ['--refuse=Flash locked'], []]),
    'site_c': ('127.0.3', [['--password=' + C1_PASSWORD], ['--password=' + C2_PASSWORD]]),
}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL: ' + what, flush=True)


def run(argv, env, **kwargs):
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def parent_of(pid):
    """The parent's process id, or None when the process is gone."""
    try:
        with open('/proc/%s/stat' % pid, 'rb') as f:
            # The name, in parentheses, may hold blanks: the fields after it.
            return int(f.read().rsplit(b')', 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class ProcessSampler:
    """Samples the command line and environment of every process this test
    started (its own process tree) until stopped, leaving out the simulated
    devices (the test's own stand-ins, which take their password as an
    argument). Other programs on the machine are none of its business."""

    def __init__(self, skip_pids):
        self.skip = set(skip_pids)
        self.seen = set()
        self.samples = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        me = os.getpid()
        while not self.stop.is_set():
            parents = {}
            for pid in os.listdir('/proc'):
                if pid.isdigit():
                    parents[int(pid)] = parent_of(pid)
            for pid in parents:
                ancestor = parents.get(pid)
                while ancestor not in (None, 0, 1, me):
                    ancestor = parents.get(ancestor)
                if ancestor != me or pid in self.skip:
                    continue
                for part in ('cmdline', 'environ'):
                    try:
                        with open('/proc/%s/%s' % (pid, part), 'rb') as f:
                            self.seen.add(f.read())
                    except OSError:
                        pass
            self.samples += 1
            time.sleep(0.01)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return b'\n'.join(self.seen)


def start_devices(scratch):
    devices = {}
    for site, (prefix, extras) in SITES.items():
        for n, extra in enumerate(extras, 1):
            address = '%s.%d' % (prefix, n)
            store = os.path.join(scratch, 'stores', address)
            os.makedirs(store)
            process = subprocess.Popen([DEVICE, '--listen=%s:69' % address, '--password=' + PASSWORD,
                                        '--store=' + store, '-q'] + extra,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            ready = process.stdout.readline()
            if 'listening on' not in ready:
                sys.exit('zelquist-device on %s did not start: %s' % (address, ready))
            devices[address] = (site, store, process)
    return devices


def write_inventory(scratch, image, sha256):
    hosts = {}
    for site, (prefix, extras) in SITES.items():
        hosts[site] = {
            'zelquist_devices': ['%s.%d' % (prefix, n) for n in range(1, len(extras) + 1)],
            'zelquist_journal': os.path.join(scratch, site, 'journal.jsonl'),
        }
    # Per device, from the vault: the second one's is wrong.
    hosts['site_c']['zelquist_devices'] = [{'device': '127.0.3.1', 'password': '{{ vault_c1_password }}'},
                                           {'device': '127.0.3.2', 'password': '{{ vault_wrong_password }}'}]
    hosts['site_b']['zelquist_allowed_failures'] = 1
    hosts['site_a'].update(zelquist_canary=1, zelquist_wait_back=30, zelquist_probe_port=2222)
    inventory = {'all': {
        'vars': {
            'ansible_connection': 'local', 'ansible_python_interpreter': '/usr/bin/python3',
            'zelquist_cli': CLI, 'zelquist_image': image, 'zelquist_sha256': sha256,
            'zelquist_password': '{{ vault_zelquist_password }}', 'zelquist_tries': 1,
        },
        'children': {
            'canary_site': {'hosts': {'site_a': hosts['site_a']}},
            'sites': {'hosts': {'site_b': hosts['site_b'], 'site_c': hosts['site_c']}},
        },
    }}
    path = os.path.join(scratch, 'inventory.json')
    with open(path, 'w') as f:
        json.dump(inventory, f)
    return path


def journal_lines(scratch, site):
    try:
        with open(os.path.join(scratch, site, 'journal.jsonl')) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def stores(devices):
    return {address: {name: open(os.path.join(store, name), 'rb').read() for name in os.listdir(store)}
            for address, (_, store, _) in devices.items()}


# A callback of the test's own: every result of the collection's modules,
# one JSON file per host and module, so the runs keep their usual output.
RECORDER = """
import json, os
from ansible.plugins.callback import CallbackBase

class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'zelquist_record'
    CALLBACK_NEEDS_ENABLED = True

    def record(self, result, failed):
        module = result._task.action.rsplit('.', 1)[-1]
        if module.startswith('zelquist_'):
            path = os.path.join(os.environ['ZELQUIST_RESULTS'], '%s.%s.json' % (result._host.get_name(), module))
            with open(path, 'w') as f:
                json.dump(dict(result._result, task_failed=failed), f)

    def v2_runner_on_ok(self, result):
        self.record(result, False)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.record(result, True)
"""


def module_results(results, module='zelquist_upgrade'):
    """Per host, the module's result in the run just ended."""
    found = {}
    for name in os.listdir(results):
        host, recorded, _ = name.rsplit('.', 2)
        if recorded == module:
            with open(os.path.join(results, name)) as f:
                found[host] = json.load(f)
        os.remove(os.path.join(results, name))
    return found


def main():
    scratch = tempfile.mkdtemp(prefix='zelquist-ansible-')
    collections = os.path.join(scratch, 'collections', 'ansible_collections', 'zelquist')
    os.makedirs(collections)
    os.symlink(os.path.join(SOURCE, 'ansible'), os.path.join(collections, 'firmware'))
    # An empty configuration of our own: none from the user or the folder.
    config = os.path.join(scratch, 'ansible.cfg')
    open(config, 'w').close()
    env = dict(os.environ, HOME=os.path.join(scratch, 'home'), ANSIBLE_CONFIG=config,
               ANSIBLE_COLLECTIONS_PATH=os.path.join(scratch, 'collections'),
               ANSIBLE_LOCAL_TEMP=os.path.join(scratch, 'tmp'), ANSIBLE_REMOTE_TMP=os.path.join(scratch, 'tmp'),
               ANSIBLE_NOCOLOR='1', ANSIBLE_RETRY_FILES_ENABLED='0', ANSIBLE_HOST_KEY_CHECKING='0',
               PYTHONDONTWRITEBYTECODE='1', TMPDIR=os.path.join(scratch, 'tmp'))
    # The devices' password folders go here (a private runtime folder): the
    # test sees that each run removed its own.
    env['XDG_RUNTIME_DIR'] = os.path.join(scratch, 'runtime')
    os.mkdir(env['XDG_RUNTIME_DIR'], 0o700)
    os.makedirs(env['HOME'])
    os.makedirs(env['TMPDIR'])
    callbacks = os.path.join(scratch, 'callbacks')
    os.makedirs(callbacks)
    with open(os.path.join(callbacks, 'zelquist_record.py'), 'w') as f:
        f.write(RECORDER)
    env.update(ANSIBLE_CALLBACK_PLUGINS=callbacks, ANSIBLE_CALLBACKS_ENABLED='zelquist_record',
               ANSIBLE_LOAD_CALLBACK_PLUGINS='1', ZELQUIST_RESULTS=os.path.join(scratch, 'results'))
    os.makedirs(env['ZELQUIST_RESULTS'])
    try:
        return test(scratch, env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test(scratch, env):
    # The documentation renders and the collection builds, whatever the CLI.
    listing = run(['ansible-doc', '-l', 'zelquist.firmware'], env).stdout
    for module in ('zelquist_upgrade', 'zelquist_history'):
        check('zelquist.firmware.' + module in listing, 'ansible-doc -l lists %s: %s' % (module, listing))
        doc = run(['ansible-doc', 'zelquist.firmware.' + module], env)
        check(doc.returncode == 0 and 'EXAMPLES' in doc.stdout and 'RETURN VALUES' in doc.stdout,
              'ansible-doc renders %s: %s' % (module, doc.stdout[-500:]))
        check('[WARNING]' not in doc.stdout and '[DEPRECATION' not in doc.stdout,
              'ansible-doc %s warns about nothing: %s' % (module, doc.stdout[:500]))
    build = run(['ansible-galaxy', 'collection', 'build', '--output-path', scratch, os.path.join(SOURCE, 'ansible')],
                env)
    check(build.returncode == 0 and re.search(r'zelquist-firmware-[0-9.+]+\.tar\.gz', build.stdout),
          'ansible-galaxy collection build: ' + build.stdout)
    examples = os.path.join(SOURCE, 'ansible', 'examples')
    syntax = run(['ansible-playbook', '--syntax-check', '-i', os.path.join(examples, 'inventory.yml'),
                  os.path.join(examples, 'staged-rollout.yml')], env)
    check(syntax.returncode == 0, 'the example playbook and inventory pass --syntax-check: ' + syntax.stdout)
    syntax = run(['ansible-playbook', '--syntax-check', '-i', os.path.join(examples, 'inventory-per-device.yml'),
                  os.path.join(examples, 'per-device-passwords.yml')], env)
    check(syntax.returncode == 0, 'the per-device example and its inventory pass --syntax-check: ' + syntax.stdout)

    missing = [o.split('=')[0] for o in NEEDED_OPTIONS
               if 'unknown or ambiguous option' in run([CLI, o, '--', 'fw.img'], env, input='').stdout]
    if missing:
        print('SKIP: zelquist-cli has no %s yet: the three-site runs need them' % ' '.join(missing))
        return 1 if failures else 77

    image = os.path.join(scratch, 'fw-2.4.img')
    new_image = os.path.join(scratch, 'fw-2.5.img')
    for path in (image, new_image):
        with open(path, 'wb') as f:
            f.write(os.urandom(300 * 1024 + 17))
    sha256 = hashlib.sha256(open(image, 'rb').read()).hexdigest()
    new_sha256 = hashlib.sha256(open(new_image, 'rb').read()).hexdigest()
    for site in SITES:
        os.makedirs(os.path.join(scratch, site))
    inventory = write_inventory(scratch, image, sha256)
    vault_pass = os.path.join(scratch, 'vault-pass')
    with open(vault_pass, 'w') as f:
        f.write(VAULT_PASS + '\n')
    vault = os.path.join(scratch, 'vault.yml')
    with open(vault, 'w') as f:
        f.write('vault_zelquist_password: %s\nvault_wrong_password: %s\nvault_c1_password: %s\n'
                % (PASSWORD, WRONG_PASSWORD, C1_PASSWORD))
    encrypted = run(['ansible-vault', 'encrypt', '--vault-password-file', vault_pass, vault], env)
    check(encrypted.returncode == 0 and PASSWORD not in open(vault).read(), 'ansible-vault encrypt')

    devices = start_devices(scratch)
    playbook = ['ansible-playbook', '-i', inventory, '--vault-password-file', vault_pass, '-e', '@' + vault,
                os.path.join(SOURCE, 'ansible', 'examples', 'staged-rollout.yml')]
    results_dir = env['ZELQUIST_RESULTS']
    sampler = ProcessSampler([p.pid for _, _, p in devices.values()])
    outputs = []
    # Every journal line is from this day or later: a filter from here on keeps them all.
    first_day = time.strftime('%Y-%m-%d', time.gmtime())
    try:
        # Run 1, which starts each site's journal.
        started = time.monotonic()
        first = run(playbook + ['-e', 'zelquist_journal_create=true'], env)
        wall = time.monotonic() - started
        outputs.append(first.stdout)
        results = module_results(results_dir)
        print('first run: %.1f s wall, ansible-playbook exit %d' % (wall, first.returncode))
        for site in SITES:
            for device, entry in sorted(results.get(site, {}).get('devices', {}).items()):
                print('  %s %s: %s %s %s s%s' % (site, device, entry['result'], entry['reason'] or '', entry['seconds'],
                                                 ', back after %s s' % entry['back_after'] if entry['back_after'] else ''))
        a, b, c = (results.get(s, {}) for s in ('site_a', 'site_b', 'site_c'))
        check(a.get('upgraded') == ['127.0.1.1', '127.0.1.2', '127.0.1.3'] and a.get('changed') is True
              and not a.get('task_failed'), 'site A upgrades every device: %s' % a.get('msg'))
        check(all(isinstance(e.get('back_after'), (int, float)) for e in a.get('devices', {}).values()),
              'site A: every device came back (back_after): %s' % a.get('devices'))
        check(b.get('upgraded') == ['127.0.2.1', '127.0.2.3'] and b.get('failed_devices') == ['127.0.2.2']
              and b.get('task_failed') is False and b.get('changed') is True,
              'site B: one device fails, which allowed_failures allows: %s' % b.get('msg'))
        check('127.0.2.2' in (b.get('stderr') or '') and 'Flash locked' in b.get('stderr', '') and b.get('rc') == 7,
              'site B: zelquist-cli\'s standard error and exit status are returned: %r' % b.get('stderr', '')[-300:])
        refused = b.get('devices', {}).get('127.0.2.2', {})
        check(refused.get('reason') == 'refused' and (refused.get('device_error') or {}).get('message') == 'Flash locked',
              'site B: the device refused with its own text: %s' % refused)
        check(c.get('upgraded') == ['127.0.3.1'] and c.get('failed_devices') == ['127.0.3.2']
              and c.get('task_failed') is True
              and c.get('devices', {}).get('127.0.3.2', {}).get('reason') == 'refused',
              'site C: each device its own password, only the one with a wrong one refused: %s' % c.get('msg'))
        held = stores(devices)
        image_bytes = open(image, 'rb').read()
        for address, (site, _, _) in devices.items():
            written = address not in ('127.0.2.2', '127.0.3.2')
            check(held[address] == ({'fw-2.4.img': image_bytes} if written else {}),
                  '%s holds %s' % (address, 'the image' if written else 'nothing'))
        for site, (prefix, extras) in SITES.items():
            lines = journal_lines(scratch, site)
            check(sorted(line['device'] for line in lines) == ['%s.%d' % (prefix, n) for n in range(1, len(extras) + 1)],
                  "%s's journal holds one line per device of its own" % site)

        # Run 2, verbose: only the failed devices are tried again.
        counts = {site: len(journal_lines(scratch, site)) for site in SITES}
        second = run(playbook + ['-vvv'], env)
        outputs.append(second.stdout)
        recap = dict(re.findall(r'^(site_\w+)\s*:\s*(.*)$', second.stdout, re.M))
        print('second run recap: %s' % recap)
        check('changed=0' in recap.get('site_a', '') and 'failed=0' in recap.get('site_a', ''),
              'second run: site A changed=0: %s' % recap.get('site_a'))
        check('changed=0' in recap.get('site_b', ''), 'second run: site B changed=0: %s' % recap.get('site_b'))
        # A skipped device gets a journal line of its own, "skipped".
        tried = {site: sorted(line['device'] for line in journal_lines(scratch, site)[counts[site]:]
                              if line['result'] != 'skipped') for site in SITES}
        check(tried == {'site_a': [], 'site_b': ['127.0.2.2'], 'site_c': ['127.0.3.2']},
              'second run tries only the failed devices again: %s' % tried)
        check(stores(devices) == held, 'second run: no store changed')

        # The journal as data, in check mode: site B's refused device failed twice, the other one was upgraded
        # and then skipped.
        history = run(['ansible', '-i', inventory, 'site_b', '--check', '-m', 'zelquist.firmware.zelquist_history',
                       '-a', json.dumps({'devices': ['127.0.2.1', '127.0.2.2'], 'sha256': sha256, 'executable': CLI,
                                         'journal': os.path.join(scratch, 'site_b', 'journal.jsonl')})],
                      env)
        outputs.append(history.stdout)
        got = module_results(results_dir, 'zelquist_history').get('site_b', {})
        check(sorted((e['device'], e['result']) for e in got.get('entries', []))
              == [('127.0.2.1', 'skipped'), ('127.0.2.1', 'upgraded'),
                  ('127.0.2.2', 'failed'), ('127.0.2.2', 'failed')],
              'zelquist_history: the journal entries of two site B devices: %s' % got)
        check(got.get('latest', {}).get('127.0.2.2', {}).get('reason') == 'refused' and got.get('changed') is False,
              'zelquist_history: the latest entry of each device, nothing changed: %s' % got.get('latest'))
        check(got.get('latest', {}).get('127.0.2.1', {}).get('result') == 'upgraded',
              "zelquist_history: a device's latest is its upgrade, not the re-run's skip: %s" % got.get('latest'))
        # since and result: zelquist-cli's filters.
        for since, result, wanted in ((first_day, 'failed', [('127.0.2.2', 'failed')] * 2),
                                      (first_day, None, [('127.0.2.1', 'skipped'), ('127.0.2.1', 'upgraded'),
                                                         ('127.0.2.2', 'failed'), ('127.0.2.2', 'failed')]),
                                      ('2999-01-01', None, [])):
            arguments = {'devices': ['127.0.2.1', '127.0.2.2'], 'since': since, 'executable': CLI,
                         'journal': os.path.join(scratch, 'site_b', 'journal.jsonl')}
            if result:
                arguments['result'] = result
            history = run(['ansible', '-i', inventory, 'site_b', '-m', 'zelquist.firmware.zelquist_history',
                           '-a', json.dumps(arguments)], env)
            outputs.append(history.stdout)
            got = module_results(results_dir, 'zelquist_history').get('site_b', {})
            check(sorted((e['device'], e['result']) for e in got.get('entries', [])) == wanted
                  and not got.get('task_failed'),
                  'zelquist_history since %s, result %s: %s' % (since, result, got.get('entries', got.get('msg'))))
        history = run(['ansible', '-i', inventory, 'site_b', '-m', 'zelquist.firmware.zelquist_history',
                       '-a', json.dumps({'since': 'last tuesday-ish', 'executable': CLI,
                                         'journal': os.path.join(scratch, 'site_b', 'journal.jsonl')})], env)
        got = module_results(results_dir, 'zelquist_history').get('site_b', {})
        check(got.get('task_failed') and 'since' in got.get('msg', '').lower(),
              'zelquist_history: a since zelquist-cli cannot read fails with its message: %s' % got.get('msg'))

        # Check mode: with this image only the failed devices would change (the skipped ones stay skipped);
        # with a new one every device would. Nothing is sent or written either way.
        journals = {site: journal_lines(scratch, site) for site in SITES}
        new = ['-e', 'zelquist_image=' + new_image, '-e', 'zelquist_sha256=' + new_sha256]
        for extra, would in (([], {'site_a': [], 'site_b': ['127.0.2.2'], 'site_c': ['127.0.3.2']}),
                             (new + ['--diff'], {site: ['%s.%d' % (prefix, n) for n in range(1, len(extras) + 1)]
                                                 for site, (prefix, extras) in SITES.items()})):
            checked = run(playbook + ['--check'] + extra, env)
            outputs.append(checked.stdout)
            results = module_results(results_dir)
            for site in SITES:
                got = results.get(site, {})
                check(got.get('would_upgrade') == would[site] and got.get('changed') is bool(would[site])
                      and not got.get('task_failed') and not got.get('upgraded'),
                      'check mode%s: %s would upgrade %s: %s' % (' (new image)' if extra else '', site, would[site],
                                                                 got.get('msg')))
            if extra:
                # Diff mode: each device's image by the journal, and the new one after, by name and digest.
                diff = results.get('site_b', {}).get('diff', {})
                was, now = 'fw-2.4.img (SHA-256 %s)' % sha256[:12], 'fw-2.5.img (SHA-256 %s)' % new_sha256[:12]
                check(diff.get('before') == {'127.0.2.1': was, '127.0.2.2': None, '127.0.2.3': was}
                      and diff.get('after') == dict.fromkeys(('127.0.2.1', '127.0.2.2', '127.0.2.3'), now),
                      'diff mode: site B images before and after: %s' % diff)
                check(now in checked.stdout and 'images by the journal' in checked.stdout,
                      'diff mode: ansible-playbook --diff shows the image names: %s' % checked.stdout[-1500:])
        check(stores(devices) == held, 'check mode: no store changed')
        check({site: journal_lines(scratch, site) for site in SITES} == journals, 'check mode: no journal line')

        # A mistyped journal with a new image: without journal_create every device would look never upgraded;
        # the canary site fails instead, before anything is sent, and the rollout stops there.
        mistyped = os.path.join(scratch, 'site_a', 'jounral.jsonl')
        wrong = run(playbook + new + ['-e', 'zelquist_journal=' + mistyped], env)
        outputs.append(wrong.stdout)
        results = module_results(results_dir)
        a = results.get('site_a', {})
        check(a.get('task_failed') and (a.get('error') or {}).get('reason') == 'local_file'
              and 'does not exist' in a.get('msg', '') and not a.get('upgraded') and set(results) == {'site_a'},
              'a mistyped journal fails the canary site and stops the rollout: %s' % a.get('msg'))
        check(stores(devices) == held and not os.path.exists(mistyped), 'a mistyped journal: nothing sent or started')

        # A line zelquist-cli refuses (two names for one device) is named by the device and the play's list.
        twice = run(['ansible', '-i', inventory, 'site_b', '--check', '-m', 'zelquist.firmware.zelquist_upgrade',
                     '-a', json.dumps({'devices': ['127.0.0.1', 'localhost'], 'image': image, 'sha256': sha256,
                                       'password': '{{ vault_zelquist_password }}', 'executable': CLI,
                                       'journal': os.path.join(scratch, 'site_b', 'journal.jsonl')}),
                     '--vault-password-file', vault_pass, '-e', '@' + vault], env)
        outputs.append(twice.stdout)
        got = module_results(results_dir).get('site_b', {})
        check(got.get('task_failed') and "localhost (line 2 of the play's device list): " in got.get('msg', '')
              and '-:2' not in got.get('msg', ''),
              "a refused device line names the device and the play's list: %s" % got.get('msg'))
    finally:
        seen = sampler.finish()
        for _, _, process in devices.values():
            process.terminate()
            process.wait()

    # The password nowhere.
    print('process list sampled %d times' % sampler.samples)
    for secret in (PASSWORD, WRONG_PASSWORD, C1_PASSWORD):
        check(secret.encode() not in seen, 'the password is in no process list sample')
        check(all(secret not in output for output in outputs), 'the password is in no ansible-playbook output')
        for folder, _, files in os.walk(scratch):
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    with open(path, 'rb') as f:
                        check(secret.encode() not in f.read(), 'the password is not in %s' % path)
    check('VALUE_SPECIFIED_IN_NO_LOG_PARAMETER' in outputs[1], 'the -vvv run shows the password masked')
    left = [name for name in os.listdir(env['TMPDIR']) if name.startswith('zelquist-passwords-')]
    check(os.listdir(env['XDG_RUNTIME_DIR']) == [] and not left, "every run removed its devices' password folder")
    print('three sites: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
