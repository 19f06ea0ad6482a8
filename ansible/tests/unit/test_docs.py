# SPDX-License-Identifier: MIT
# The modules' documentation as ansible-doc and ansible-test read it: YAML
# without a key given twice (a second one silently replaces the first), the
# results and reasons zelquist-cli's schema has, the shared options only in
# the doc fragment, and every documented option the one the module takes.
#   python3 -m unittest discover -s ansible/tests/unit

import ast
import json
import os
import sys
import unittest

try:
    import yaml
except ImportError:  # PyYAML comes with ansible-core; without it there is nothing to read the docs with
    yaml = None

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.join(HERE, '..', '..')
SCHEMA = os.path.join(COLLECTION, '..', 'docs', 'zelquist-result.schema.json')
MODULES = ('zelquist_upgrade', 'zelquist_history')
FRAGMENT = os.path.join(COLLECTION, 'plugins', 'doc_fragments', 'zelquist.py')

sys.path.insert(0, os.path.join(COLLECTION, 'plugins', 'module_utils'))
import zelquist_cli as cli  # noqa: E402


if yaml is not None:
    class UniqueKeyLoader(yaml.SafeLoader):
        """A loader that refuses a mapping with a key given twice."""

        def construct_mapping(self, node, deep=False):
            seen = set()
            for key_node, unused_value in node.value:
                key = self.construct_object(key_node, deep=deep)
                if key in seen:
                    raise yaml.constructor.ConstructorError('while reading a mapping', node.start_mark,
                                                            'found the key %r twice' % (key,), key_node.start_mark)
                seen.add(key)
            return super(UniqueKeyLoader, self).construct_mapping(node, deep)


def load(text):
    return yaml.load(text, Loader=UniqueKeyLoader)  # a SafeLoader: plain types only


def assignments(path):
    """Every NAME = 'text' of the file (at any depth), without importing it."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    return dict((node.targets[0].id, node.value.value) for node in ast.walk(tree)
                if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
                and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str))


def argument_spec(path):
    """The module's argument_spec: per option, its settings that are
    literals (choices=list(RESULTS) is compared with the schema instead)."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.keyword) and node.arg == 'argument_spec':
            spec = {}
            for option in node.value.keywords:
                settings = {}
                for setting in option.value.keywords:
                    try:
                        settings[setting.arg] = ast.literal_eval(setting.value)
                    except ValueError:
                        pass
                spec[option.arg] = settings
            return spec
    raise AssertionError('%s has no argument_spec' % path)


def module_path(name):
    return os.path.join(COLLECTION, 'plugins', 'modules', name + '.py')


@unittest.skipIf(yaml is None, 'PyYAML is not installed')
class Documentation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs = {}
        for name in MODULES:
            texts = assignments(module_path(name))
            cls.docs[name] = dict((part, load(texts[part])) for part in ('DOCUMENTATION', 'EXAMPLES', 'RETURN'))
        cls.fragment = load(assignments(FRAGMENT)['DOCUMENTATION'])
        with open(SCHEMA) as f:
            cls.schema = json.load(f)['$defs']

    def test_a_key_given_twice_is_refused(self):
        with self.assertRaises(yaml.constructor.ConstructorError):
            load('stderr:\n  type: str\nrc:\n  type: int\nstderr:\n  type: str\n')
        with self.assertRaises(yaml.constructor.ConstructorError):
            load('a: {b: 1, b: 2}')

    def test_results_and_reasons_are_the_schemas(self):
        reasons = self.schema['reason']['enum']
        results = self.schema['device']['properties']['result']['enum']
        self.assertEqual(sorted(cli.RESULTS), sorted(results))
        upgrade = self.docs['zelquist_upgrade']['RETURN']
        device = upgrade['devices']['contains']
        self.assertEqual(sorted(device['reason']['choices']), sorted(reasons))
        self.assertEqual(sorted(device['result']['choices']), sorted(results))
        self.assertEqual(sorted(upgrade['error']['contains']['reason']['choices']), sorted(reasons + ['usage']))
        self.assertEqual(sorted(self.docs['zelquist_history']['DOCUMENTATION']['options']['result']['choices']),
                         sorted(results))

    def test_shared_options_come_from_the_fragment_only(self):
        shared = set(self.fragment['options'])
        self.assertTrue(shared)
        own = {}
        for name in MODULES:
            doc = self.docs[name]['DOCUMENTATION']
            self.assertEqual(doc['extends_documentation_fragment'], 'zelquist.firmware.zelquist')
            self.assertFalse(shared & set(doc['options']), '%s documents a shared option again' % name)
            self.assertNotIn('requirements', doc)
            own[name] = doc['options']
        for option in set(own[MODULES[0]]) & set(own[MODULES[1]]):
            with self.subTest(option=option):
                self.assertNotEqual(own[MODULES[0]][option], own[MODULES[1]][option],
                                    'the same documentation in both modules belongs in the fragment')

    def test_every_option_is_documented_as_the_module_takes_it(self):
        for name in MODULES:
            documented = dict(self.fragment['options'], **self.docs[name]['DOCUMENTATION']['options'])
            spec = argument_spec(module_path(name))
            self.assertEqual(sorted(documented), sorted(spec), name)
            for option, settings in spec.items():
                with self.subTest(module=name, option=option):
                    doc = documented[option]
                    for key in ('type', 'default', 'elements', 'choices'):
                        if key != 'choices' or key in settings:
                            self.assertEqual(doc.get(key), settings.get(key), key)
                    self.assertEqual(bool(doc.get('required')), bool(settings.get('required')), 'required')
                    self.assertTrue(doc['description'])

    def test_the_journal_is_not_started_unless_asked(self):
        option = self.docs['zelquist_upgrade']['DOCUMENTATION']['options']['journal_create']
        self.assertIs(option['default'], False)


if __name__ == '__main__':
    unittest.main()
