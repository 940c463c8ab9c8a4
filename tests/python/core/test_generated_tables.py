"""The committed generated sources must be exactly what their generators write from the pinned
data, so that no table is edited by hand or drifts from its source."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]

GENERATORS = [
    "generate_unicode_case_tables.py",
    "generate_subword_char_tables.py",
    "generate_decimal_digit_ranges.py",
]


@pytest.mark.parametrize("generator", GENERATORS)
def test_generated_source_is_up_to_date(generator):
    result = subprocess.run([sys.executable, str(REPO / "tools" / generator), "--check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
