"""Every native failure reaches Python as the matching exception type, the most derived first."""

import builtins
import fractions

import pytest

import _corvane
from checks.errors import raises_message

MODEL_ERRORS = [
    "TokenizerModelError", "Seq2SeqModelError", "MWTModelError", "POSModelError",
    "LemmaModelError", "DepparseModelError", "NERModelError", "SentimentModelError",
    "ConstituencyModelError", "CorefModelError", "CharLMModelError", "LangIDModelError",
    "MorphSegModelError",
]

EXCEPTION_TYPES = [
    ("ProcessorNotImplementedError", NotImplementedError),
    ("ProcessorRequirementsError", ValueError),
    ("ModelBundleError", RuntimeError),
    *[(name, "ModelBundleError") for name in MODEL_ERRORS],
    ("WordPieceError", RuntimeError),
    ("SubwordError", RuntimeError),
    ("TransformerError", RuntimeError),
]


def test_types_are_registered_in_order_with_their_bases():
    names = [name for name in vars(_corvane) if name.endswith("Error")]
    assert names == [name for name, _ in EXCEPTION_TYPES]
    for name, base in EXCEPTION_TYPES:
        cls = getattr(_corvane, name)
        base = getattr(_corvane, base) if isinstance(base, str) else base
        assert cls.__bases__ == (base,)
        assert (cls.__module__, cls.__name__, cls.__doc__) == ("_corvane", name, None)


@pytest.mark.parametrize("name", [name for name, _ in EXCEPTION_TYPES])
def test_named_native_errors_become_their_own_type(corvane_testing, name):
    with pytest.raises(getattr(_corvane, name)) as caught:
        corvane_testing.throw_native(name, f"failure of {name}")
    assert type(caught.value) is getattr(_corvane, name)
    assert caught.value.args == (f"failure of {name}",)
    assert str(caught.value) == f"failure of {name}"


@pytest.mark.parametrize(
    "native, python_type",
    [
        ("bad_alloc", MemoryError),
        ("domain_error", ValueError),
        ("invalid_argument", ValueError),
        ("length_error", ValueError),
        ("out_of_range", IndexError),
        ("range_error", ValueError),
        ("overflow_error", OverflowError),
        ("logic_error", RuntimeError),
        ("runtime_error", RuntimeError),
        ("filesystem_error", RuntimeError),
        ("not_an_exception", SystemError),
        ("bad_cast", RuntimeError),
    ],
)
def test_standard_errors_map_to_builtin_types(corvane_testing, native, python_type):
    with pytest.raises(python_type) as caught:
        corvane_testing.throw_native(native, "the message")
    assert type(caught.value) is python_type
    if native in ("domain_error", "invalid_argument", "out_of_range", "overflow_error",
                  "logic_error", "runtime_error"):
        assert str(caught.value) == "the message"
    if native == "bad_cast":
        assert str(caught.value) == "bad cast"


@pytest.mark.parametrize("native, python_type", [
    ("POSModelError", _corvane.POSModelError),
    ("ModelBundleError", _corvane.ModelBundleError),
    ("TransformerError", _corvane.TransformerError),
    ("runtime_error", RuntimeError),
    ("invalid_argument", ValueError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
])
def test_messages_that_are_not_utf8_show_their_bytes_escaped(corvane_testing, native, python_type):
    """Messages quote bundle strings, whose bytes need not be UTF-8: the error still arrives, its
    stray bytes escaped, where a strict decoding would raise UnicodeDecodeError instead."""
    with pytest.raises(python_type) as caught:
        corvane_testing.throw_native_bytes(native, b"class: \xc0\xaf, caf\xc3\xa9")
    assert type(caught.value) is python_type
    assert str(caught.value) == "class: \\xc0\\xaf, caf\u00e9"
    with raises_message(python_type, "^caf\u00e9$"):
        corvane_testing.throw_native_bytes(native, "caf\u00e9".encode())


@pytest.mark.parametrize("native, python_type", [
    ("POSModelError", _corvane.POSModelError),
    ("ProcessorNotImplementedError", _corvane.ProcessorNotImplementedError),
    ("runtime_error", RuntimeError),
    ("invalid_argument", ValueError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
])
def test_what_an_error_knows_beyond_its_message_arrives_as_notes(corvane_testing, native,
                                                                 python_type):
    """The message stays the fixed text callers compare; each layer's note (innermost first) is
    an exception note, shown under the message in a traceback. A note's stray bytes are escaped as
    a message's are."""
    with pytest.raises(python_type) as caught:
        corvane_testing.throw_native_with_notes(
            native, "the message", [b"JSON path: assets.lexicon[3]", b"file: /m/caf\xc3\xa9\xff"])
    assert type(caught.value) is python_type
    assert str(caught.value) == "the message"
    assert caught.value.__notes__ == ["JSON path: assets.lexicon[3]", "file: /m/caf\u00e9\\xff"]
    # Without notes there is no notes attribute at all, as for any exception.
    with pytest.raises(python_type) as caught:
        corvane_testing.throw_native_with_notes(native, "the message", [])
    assert not hasattr(caught.value, "__notes__")


def test_other_exception_classes_keep_their_mapping_without_notes(corvane_testing):
    """A foreign class passes the layers as itself: its mapping stands, it gets no notes."""
    with pytest.raises(RuntimeError) as caught:
        corvane_testing.throw_native_with_notes("filesystem_error", "the message", [b"a note"])
    assert not hasattr(caught.value, "__notes__")
    with pytest.raises(SystemError):
        corvane_testing.throw_native_with_notes("not_an_exception", "", [b"a note"])


class IntLike:
    def __int__(self):
        return 7


class IndexLike:
    def __index__(self):
        return 8


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


@pytest.mark.parametrize(
    "function, value, expected",
    [
        ("echo_int64", 5, 5),
        ("echo_int64", -(2**63), -(2**63)),
        ("echo_int64", 2**63, TypeError),
        ("echo_int64", IntSubclass(3), 3),
        ("echo_int64", IntLike(), 7),
        ("echo_int64", IndexLike(), 8),
        ("echo_int64", "12", 12),
        ("echo_int64", fractions.Fraction(7, 2), 3),
        ("echo_int64", True, 1),
        ("echo_int64", 1.0, TypeError),
        ("echo_int64", FloatSubclass(2.0), TypeError),
        ("echo_int64", "x", TypeError),
        ("echo_int64", None, TypeError),
        ("echo_uint64", 2**64 - 1, 2**64 - 1),
        ("echo_uint64", -1, TypeError),
        ("echo_uint64", 2**64, TypeError),
        ("echo_int32", 2**31 - 1, 2**31 - 1),
        ("echo_int32", 2**31, TypeError),
        ("echo_int32", -(2**31) - 1, TypeError),
        ("echo_bool", True, True),
        ("echo_bool", 1, TypeError),
        ("echo_bool", 0, TypeError),
        ("echo_string", "é", "é"),
        ("echo_string", b"x", TypeError),
        ("echo_string", "\ud800", TypeError),
        ("echo_optional_string", None, None),
        ("echo_strings", ("a", "b"), ["a", "b"]),
        ("echo_strings", "ab", TypeError),
        ("echo_strings", {"a"}, TypeError),
        ("echo_strings", (s for s in "ab"), TypeError),
        ("echo_strings", {"a": 1}, TypeError),
    ],
)
def test_argument_conversion_table(corvane_testing, function, value, expected):
    call = getattr(corvane_testing, function)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            call(value)
    else:
        result = call(value)
        assert result == expected and type(result) is type(expected)


def test_paths_and_argument_names(corvane_testing, tmp_path):
    import pathlib

    for value in (str(tmp_path), bytes(tmp_path), tmp_path):
        result = corvane_testing.echo_path(value)
        assert isinstance(result, pathlib.Path) and result == tmp_path
    with pytest.raises(TypeError):
        corvane_testing.positional_only(a=1)
    assert corvane_testing.keywords(a=2) == 2
