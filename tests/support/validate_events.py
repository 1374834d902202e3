#!/usr/bin/python3
"""Validates JSON lines against dist/events.schema.json with python3-jsonschema.

    validate_events.py SCHEMA [--def NAME] FILE...

Each line of each FILE ("-": standard input) must be one JSON value that the
schema accepts: with --def NAME, the schema's $defs entry NAME ("event" for
the events file, "decoder_line" for tarnwick-scte104, "message" for a bare
decode) instead of its root.  Prints one line for every fault,
"FILE:LINE: PATH: MESSAGE", and exits 1 when there was one; 2 when the
schema itself is not a valid JSON Schema (2020-12) or a file cannot be read.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main(argv):
    args = argv[1:]
    if len(args) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    schema_path, args = args[0], args[1:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    if args and args[0] == "--def":
        name, args = args[1], args[2:]
        if name not in schema["$defs"]:
            print(f"{schema_path}: no $defs entry {name}", file=sys.stderr)
            return 2
        # The root document with its $defs, pointing at the one entry.
        schema = {k: v for k, v in schema.items() if k not in ("oneOf", "anyOf", "allOf")}
        schema["$ref"] = "#/$defs/" + name
    validator = Draft202012Validator(schema)

    faults = 0
    for path in args:
        try:
            f = sys.stdin if path == "-" else open(path, encoding="utf-8")
        except OSError as e:
            print(f"{path}: {e.strerror}", file=sys.stderr)
            return 2
        with f:
            for number, line in enumerate(f, 1):
                where = f"{path}:{number}"
                try:
                    value = json.loads(line)
                except ValueError as e:
                    print(f"{where}: not JSON: {e}")
                    faults += 1
                    continue
                causes = []
                for error in validator.iter_errors(value):
                    # The innermost cause says what is wrong; a bare oneOf failure says little.
                    while error.context:
                        error = max(error.context, key=lambda e: len(e.absolute_path))
                    causes.append(error)
                for cause in sorted(causes, key=lambda e: list(map(str, e.absolute_path))):
                    inside = list(cause.absolute_path)
                    # A fault inside an object also leaves its parents' fields unevaluated: say it once.
                    if cause.validator == "unevaluatedProperties" and any(
                            list(other.absolute_path)[:len(inside)] == inside and
                            (len(other.absolute_path) > len(inside) or other.validator != "unevaluatedProperties")
                            for other in causes):
                        continue
                    at = "/" + "/".join(str(p) for p in inside)
                    print(f"{where}: {at}: {cause.message}")
                    faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
