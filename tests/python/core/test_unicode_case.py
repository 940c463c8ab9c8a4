"""The native case helpers and normalization against Python's own str methods and unicodedata,
over the whole code space."""

import unicodedata

import pytest

# The helpers' tables follow Unicode 15.0. Where the interpreter's Unicode data is older, the
# code points that Unicode 15.0 changed are left out of the comparison, as inclusive ranges.
UNICODE_15_CHANGES_SINCE = {
    "14.0.0": {
        # Made Other_Lowercase in 15.0 (modifier letters that existed before): lower there,
        # uncased for Python.
        "case": [(0x10FC, 0x10FC), (0xA7F2, 0xA7F4), (0xAB69, 0xAB69),
                 # Added in 15.0: Latin small letters and Cyrillic modifier letters.
                 (0x1DF25, 0x1DF2A), (0x1E030, 0x1E06D)],
        # Added in 15.0 with compatibility decompositions that Python does not know.
        "normalization": [(0x1E030, 0x1E06D)],
    },
    "15.0.0": {"case": [], "normalization": []},
    "15.1.0": {"case": [], "normalization": []},
}


def version_exceptions(kind):
    exceptions = UNICODE_15_CHANGES_SINCE.get(unicodedata.unidata_version)
    if exceptions is None:
        pytest.skip(f"no list of Unicode 15 differences for Unicode {unicodedata.unidata_version}")
    return {cp for first, last in exceptions[kind] for cp in range(first, last + 1)}


def code_space(excluded):
    return [chr(cp) for cp in range(0x110000)
            if not 0xD800 <= cp <= 0xDFFF and cp not in excluded]


def mismatches(got, expected, texts):
    return [f"U+{ord(t[0]):04X}: {g!r} != {e!r}" for g, e, t in zip(got, expected, texts) if g != e][:10]


def test_case_helpers_equal_python_per_code_point(corvane_testing):
    chars = code_space(version_exceptions("case"))
    text = "".join(chars)
    # The mapping looks at no context, so mapping the whole text equals mapping each code point.
    lower = corvane_testing.unicode_lower(text)
    upper = corvane_testing.unicode_upper(text)
    if lower != "".join(c.lower() for c in chars) or upper != "".join(c.upper() for c in chars):
        got = [(corvane_testing.unicode_lower(c), corvane_testing.unicode_upper(c)) for c in chars]
        pytest.fail(str(mismatches(got, [(c.lower(), c.upper()) for c in chars], chars)))
    flags = corvane_testing.unicode_case_flags(text)
    assert len(flags) == len(chars)
    expected = [int(c.islower()) | int(c.isupper()) << 1 for c in chars]
    assert not mismatches(list(flags), expected, chars)


def test_case_helpers_ignore_final_sigma(corvane_testing):
    # Python applies the final-sigma rule; the helpers never do.
    assert "ΟΔΟΣ".lower() == "οδος"
    assert corvane_testing.unicode_lower("ΟΔΟΣ") == "οδοσ"


def test_normalization_equals_unicodedata_per_code_point(corvane_testing):
    chars = code_space(version_exceptions("normalization"))
    got = corvane_testing.normalize_nfkc_casefold_each(chars)
    expected = [python_normalize(c) for c in chars]
    assert not mismatches(got, expected, chars)


WORDS = [
    "Straße", "ﬁne", "ﬀ", "Ⅸ", "ΣΊΣΥΦΟΣ", "ὈΔΥΣΣΕΎΣ", "İstanbul", "ıi", "ＡＢＣ１２３",
    "ｶﾞｷﾞｸﾞ", "ﾊﾟﾝ", "한국어", "\u1112\u1161\u11AB\u1100\u1173\u11AF", "e\u0301cole", "A\u030Angstrom",
    "\u1E9B\u0323", "ᏣᎳᎩ", "ꮳꮃꭹ", "㍿", "ǅungla", "ﷺ", "½x²", "ŉ", "ᾈᾼ", "Ǆ", "ﬆ", "㎏", "①②",
    "Ⓐⓑ", "\u0130\u0307", "ǰ", "ﬓ", "Ŀ", "ẞ", "𝐀𝐛𝐜", "\U00010400\U00010428", "Ωhm", "Å",
    "кириллица", "ՄԵԾ", "ﺎﻟﻌﺮﺑﻴﺔ", "हिन्दी", "ไทย", "日本語", "Ⅻ世紀", "\u00A0\u2000x", "",
]


def python_normalize(text):
    nfkc = unicodedata.normalize("NFKC", text)
    return unicodedata.normalize("NFC", nfkc.casefold())


def test_normalization_equals_unicodedata_on_words(corvane_testing):
    got = corvane_testing.normalize_nfkc_casefold_each(WORDS)
    assert got == [python_normalize(w) for w in WORDS]
