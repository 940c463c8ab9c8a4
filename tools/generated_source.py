"""The command line shared by the table generators: write the generated source, or with --check
compare it with the committed file (the tests run every generator that way)."""

import argparse
import sys
from pathlib import Path
from typing import Callable


def run_generator(description: str, output: Path, make_text: Callable[[argparse.Namespace], str],
                  add_arguments: Callable[[argparse.ArgumentParser], None] | None = None) -> int:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--output", type=Path, default=output)
    parser.add_argument("--check", action="store_true",
                        help="compare with the existing output instead of writing it")
    if add_arguments is not None:
        add_arguments(parser)
    args = parser.parse_args()
    text = make_text(args)
    if args.check:
        current = args.output.read_text(encoding="utf-8") if args.output.exists() else None
        if current != text:
            print(f"{args.output} differs from what the generator writes", file=sys.stderr)
            return 1
        return 0
    args.output.write_text(text, encoding="utf-8")
    return 0
