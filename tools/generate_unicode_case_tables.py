#!/usr/bin/env python3
"""Writes src/core/unicode_case_tables.cpp: the case tables of the Unicode helpers.

Source: the Unicode 15.0.0 character database as Debian's `unicode-data` package 15.0.0 installs
it (/usr/share/unicode: UnicodeData.txt, SpecialCasing.txt, DerivedCoreProperties.txt). The
generator refuses data of any other version, so the tables cannot drift with the machine.

    python3 tools/generate_unicode_case_tables.py           # rewrite the committed file
    python3 tools/generate_unicode_case_tables.py --check   # exit 1 when it would change

Tables:
- cased, lowercase and uppercase ranges: the derived core properties Cased, Lowercase and
  Uppercase, merged into maximal inclusive ranges;
- lowercase and uppercase pairs: the simple mappings of UnicodeData, leaving out a code point
  only when its unconditional SpecialCasing mapping in that direction has more than one code
  point (a one-code-point SpecialCasing entry, such as U+1F88 lowering to U+1F80, always
  equals the simple mapping, so the pair serves it);
- lowercase and uppercase specials: those unconditional multi-code-point mappings.
Conditional SpecialCasing entries (final sigma, language rules) are left out.
"""

from __future__ import annotations

import sys
from pathlib import Path

from generated_source import run_generator

REPO = Path(__file__).resolve().parents[1]
OUTPUT = REPO / "src" / "core" / "unicode_case_tables.cpp"
VERSION = "15.0.0"

# The sizes the tables must come out with for Unicode 15.0; a mismatch means the data or the
# rules changed, and the C++ code and its tests were written against these.
EXPECTED_SIZES = {
    "cased": 157,
    "lowercase": 671,
    "uppercase": 651,
    "lower_pairs": 1432,
    "lower_specials": 1,
    "upper_pairs": 1423,
    "upper_specials": 102,
}


def check_version(path: Path) -> None:
    first = path.read_text(encoding="utf-8").splitlines()[0]
    if path.name == "UnicodeData.txt":
        return  # it carries no header; the two files beside it vouch for the version
    expected = f"# {path.stem}-{VERSION}.txt"
    if first.strip() != expected:
        sys.exit(f"{path}: expected the header {expected!r}, found {first!r}")


def data_lines(path: Path):
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            yield [field.strip() for field in line.split(";")]


def parse_code_points(field: str) -> list[int]:
    return [int(item, 16) for item in field.split()]


def read_property_ranges(path: Path, name: str) -> list[tuple[int, int]]:
    points: set[int] = set()
    for fields in data_lines(path):
        if fields[1] != name:
            continue
        first, _, last = fields[0].partition("..")
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    return to_ranges(points)


def to_ranges(points: set[int]) -> list[tuple[int, int]]:
    ranges: list[tuple[int, int]] = []
    for cp in sorted(points):
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1] = (ranges[-1][0], cp)
        else:
            ranges.append((cp, cp))
    return ranges


def read_simple_mappings(path: Path) -> tuple[dict[int, int], dict[int, int]]:
    lower: dict[int, int] = {}
    upper: dict[int, int] = {}
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        if fields[12]:
            upper[cp] = int(fields[12], 16)
        if fields[13]:
            lower[cp] = int(fields[13], 16)
    return lower, upper


def read_unconditional_specials(path: Path) -> tuple[dict[int, list[int]], dict[int, list[int]]]:
    lower: dict[int, list[int]] = {}
    upper: dict[int, list[int]] = {}
    for fields in data_lines(path):
        # code; lower; title; upper; (condition_list;)? -- a fifth non-empty field is a condition
        if len(fields) > 4 and fields[4]:
            continue
        cp = int(fields[0], 16)
        lower[cp] = parse_code_points(fields[1])
        upper[cp] = parse_code_points(fields[3])
    return lower, upper


def split_direction(simple: dict[int, int], special: dict[int, list[int]]):
    specials = {cp: seq for cp, seq in special.items() if len(seq) > 1}
    for cp, seq in special.items():
        if len(seq) == 1 and simple.get(cp, cp) != seq[0]:
            sys.exit(f"U+{cp:04X}: one-code-point special mapping differs from the simple one")
    pairs = {cp: to for cp, to in simple.items() if cp not in specials}
    return sorted(pairs.items()), sorted(specials.items())


def build_tables(data_dir: Path) -> dict[str, list]:
    unicode_data = data_dir / "UnicodeData.txt"
    special_casing = data_dir / "SpecialCasing.txt"
    core_properties = data_dir / "DerivedCoreProperties.txt"
    for path in (unicode_data, special_casing, core_properties):
        if not path.is_file():
            sys.exit(f"{path} is missing: install Debian's unicode-data {VERSION}")
        check_version(path)
    simple_lower, simple_upper = read_simple_mappings(unicode_data)
    special_lower, special_upper = read_unconditional_specials(special_casing)
    lower_pairs, lower_specials = split_direction(simple_lower, special_lower)
    upper_pairs, upper_specials = split_direction(simple_upper, special_upper)
    tables = {
        "cased": read_property_ranges(core_properties, "Cased"),
        "lowercase": read_property_ranges(core_properties, "Lowercase"),
        "uppercase": read_property_ranges(core_properties, "Uppercase"),
        "lower_pairs": lower_pairs,
        "lower_specials": lower_specials,
        "upper_pairs": upper_pairs,
        "upper_specials": upper_specials,
    }
    for name, expected in EXPECTED_SIZES.items():
        if len(tables[name]) != expected:
            sys.exit(f"table {name} has {len(tables[name])} entries, expected {expected}")
    return tables


def hex_cp(cp: int) -> str:
    return f"0x{cp:04X}"


def emit_rows(rows: list[str], per_line: int) -> str:
    lines = []
    for i in range(0, len(rows), per_line):
        lines.append("    " + " ".join(rows[i:i + per_line]))
    return "\n".join(lines)


def render(tables: dict[str, list]) -> str:
    def ranges(name: str, symbol: str) -> str:
        rows = [f"{{{hex_cp(a)}, {hex_cp(b)}}}," for a, b in tables[name]]
        return (f"constexpr CodePointRange {symbol}[] = {{\n{emit_rows(rows, 4)}\n}};\n")

    def pairs(name: str, symbol: str) -> str:
        rows = [f"{{{hex_cp(a)}, {hex_cp(b)}}}," for a, b in tables[name]]
        return f"constexpr CaseMappingPair {symbol}[] = {{\n{emit_rows(rows, 4)}\n}};\n"

    def specials(name: str, symbol: str) -> str:
        rows = []
        for cp, seq in tables[name]:
            padded = seq + [0] * (3 - len(seq))
            rows.append(f"{{{hex_cp(cp)}, {{{', '.join(hex_cp(c) for c in padded)}}}, {len(seq)}}},")
        return f"constexpr CaseMappingSpecial {symbol}[] = {{\n{emit_rows(rows, 2)}\n}};\n"

    parts = [
        "// Generated by tools/generate_unicode_case_tables.py from the Unicode "
        f"{VERSION} character database\n"
        "// (UnicodeData.txt, SpecialCasing.txt, DerivedCoreProperties.txt). Do not edit by hand.\n",
        '#include "core/unicode_case_tables.h"\n',
        "namespace corvane::detail {\n",
        "namespace {\n",
        ranges("cased", "kCasedRanges"),
        ranges("lowercase", "kLowercaseRanges"),
        ranges("uppercase", "kUppercaseRanges"),
        pairs("lower_pairs", "kLowercasePairs"),
        specials("lower_specials", "kLowercaseSpecials"),
        pairs("upper_pairs", "kUppercasePairs"),
        specials("upper_specials", "kUppercaseSpecials"),
        "}  // namespace\n",
        "std::span<const CodePointRange> cased_ranges() { return kCasedRanges; }\n"
        "std::span<const CodePointRange> lowercase_ranges() { return kLowercaseRanges; }\n"
        "std::span<const CodePointRange> uppercase_ranges() { return kUppercaseRanges; }\n"
        "std::span<const CaseMappingPair> lowercase_pairs() { return kLowercasePairs; }\n"
        "std::span<const CaseMappingSpecial> lowercase_specials() { return kLowercaseSpecials; }\n"
        "std::span<const CaseMappingPair> uppercase_pairs() { return kUppercasePairs; }\n"
        "std::span<const CaseMappingSpecial> uppercase_specials() { return kUppercaseSpecials; }\n",
        "}  // namespace corvane::detail\n",
    ]
    return "\n".join(parts)


def main() -> int:
    return run_generator(
        __doc__.splitlines()[0], OUTPUT, lambda args: render(build_tables(args.data_dir)),
        lambda parser: parser.add_argument("--data-dir", type=Path, default=Path("/usr/share/unicode")))


if __name__ == "__main__":
    sys.exit(main())
