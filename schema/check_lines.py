#!/usr/bin/python3
"""Checks quillon-helper protocol lines against quillon-helper.schema.json.

  check_lines.py [--command] [FILE...]   check every line of the files (or of standard input);
                                         prints one message per bad line, exits 1 if any
  check_lines.py --serve                 answers each line read with one line, "ok" or
                                         "invalid: <why>", so that one process checks a whole
                                         test run

Output lines are checked against the schema's root, --command checks host commands against
$defs/command. Besides the schema, the checker enforces what JSON Schema cannot say: the members
of every object appear in the order its memberOrder list gives, numbers with maxDecimals have
no more digits after the point, no member appears twice, and the line holds plain JSON (no NaN
or Infinity) without surrounding white space.

Needs python3-jsonschema (Debian 12: 4.10).
"""

import argparse
import json
import os
import sys

import jsonschema
from jsonschema import Draft202012Validator
from jsonschema.exceptions import ValidationError, best_match

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "quillon-helper.schema.json")


def member_order(validator, order, instance, schema):
    """memberOrder: present members appear in the listed order; unlisted ones are left to
    additionalProperties."""
    if not validator.is_type(instance, "object"):
        return
    rank = {name: i for i, name in enumerate(order)}
    listed = [name for name in instance if name in rank]
    if listed != sorted(listed, key=rank.__getitem__):
        yield ValidationError(
            "members written as %s; their order is %s"
            % (", ".join(listed), ", ".join(n for n in order if n in instance)))


def max_decimals(validator, places, instance, schema):
    """maxDecimals: a number written with at most this many digits after the point."""
    if not validator.is_type(instance, "number"):
        return
    scaled = instance * 10 ** places
    if abs(scaled - round(scaled)) > 1e-6 * max(1.0, abs(scaled)):
        yield ValidationError("%r has more than %d decimals" % (instance, places))


def make_validator(schema, definition=None):
    Draft202012Validator.check_schema(schema)
    checker = jsonschema.validators.extend(
        Draft202012Validator, {"memberOrder": member_order, "maxDecimals": max_decimals})
    if definition is None:
        return checker(schema)
    # A definition of the same document, so that its references resolve.
    return checker({"$ref": "#/$defs/" + definition, "$defs": schema["$defs"]})


class LineError(Exception):
    pass


def _unique_members(pairs):
    seen = set()
    for name, _ in pairs:
        if name in seen:
            raise LineError("member %s appears twice" % name)
        seen.add(name)
    return dict(pairs)


def _no_constant(name):
    raise LineError("%s is not JSON" % name)


def check_line(validator, text):
    """None when the line is valid, else the reason."""
    if text != text.strip():
        return "white space around the object"
    try:
        value = json.loads(text, object_pairs_hook=_unique_members, parse_constant=_no_constant)
    except LineError as error:
        return str(error)
    except ValueError as error:
        return "not JSON: %s" % error
    error = best_match(validator.iter_errors(value))
    if error is None:
        return None
    where = "/".join(str(p) for p in error.absolute_path)
    return "%s%s" % (where + ": " if where else "", error.message)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--schema", default=SCHEMA_PATH)
    parser.add_argument("--command", action="store_true", help="check host commands")
    parser.add_argument("--serve", action="store_true", help="answer each line with ok/invalid")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    with open(args.schema, encoding="utf-8") as f:
        schema = json.load(f)
    validator = make_validator(schema, "command" if args.command else None)

    if args.serve:
        for line in sys.stdin:
            why = check_line(validator, line.rstrip("\n"))
            sys.stdout.write("ok\n" if why is None else "invalid: %s\n" % why.replace("\n", " "))
            sys.stdout.flush()
        return 0

    bad = 0
    sources = args.files or ["-"]
    for name in sources:
        stream = sys.stdin if name == "-" else open(name, encoding="utf-8")
        with stream:
            for number, line in enumerate(stream, 1):
                if not line.endswith("\n"):
                    print("%s:%d: no line feed at the end" % (name, number))
                    bad += 1
                why = check_line(validator, line.rstrip("\n"))
                if why is not None:
                    print("%s:%d: %s" % (name, number, why))
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
