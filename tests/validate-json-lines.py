#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks every line on standard input against the JSON Schema file given
as the first argument; names each line that fails, exit 1 if any does."""
import json
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    bad = 0
    count = 0
    for number, line in enumerate(sys.stdin, 1):
        if not line.strip():
            continue
        count += 1
        try:
            value = json.loads(line)
        except ValueError as error:
            print(f"line {number}: no JSON: {error}: {line.rstrip()}")
            bad += 1
            continue
        for error in validator.iter_errors(value):
            print(f"line {number}: {error.json_path}: {error.message}: {line.rstrip()}")
            bad += 1
    if count == 0:
        print("no lines to check")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
