"""Sequence views against Python list semantics: every slice of sizes 0 to 5 with starts, stops and
steps from -7 to 7, slices of slices, reversal and negative indices, for every kind of view."""

import itertools
import random

import pytest

import _corvane
from checks.errors import raises_message
from fixtures.document_fixtures import words_document

BOUNDS = [None, *range(-7, 8)]
STEPS = [None, *range(-7, 0), *range(1, 8)]
SIZES = range(6)


def leaf_tree(n):
    return _corvane.ConstituencyTree("ROOT", [_corvane.ConstituencyTree(f"x{i}") for i in range(n)])


# Each maker gives a view of n elements. The word views cover both kinds of word view: strided
# over the word columns, and over an index list (all_words, empty_words).
VIEW_MAKERS = {
    "sentences": lambda n: words_document([1] * n).sentences,
    "tokens": lambda n: words_document([n]).sentences[0].tokens,
    "words": lambda n: words_document([n]).sentences[0].words,
    "document words": lambda n: words_document([1] * n).iter_words(),
    "all words": lambda n: words_document([n]).sentences[0].all_words,
    "empty words": lambda n: _corvane.Document.from_dict(
        [[{"id": i, "text": "a"} for i in range(1, 6)]
         + [{"id": (5, k), "text": f"e{k}"} for k in range(1, n + 1)]]
    ).sentences[0].empty_words,
    "spans": lambda n: _corvane.Document.from_dict(
        [[{"id": i, "text": f"w{i}", "ner": "S-X"} for i in range(1, n + 1)]]).ents,
    "trees": lambda n: leaf_tree(n).children,
}


def check_same(view, expected, what):
    """The view holds exactly the expected elements, by position, forwards and backwards."""
    assert len(view) == len(expected), what
    assert list(view) == expected, what
    assert list(reversed(view)) == expected[::-1], what
    assert [view[i] for i in range(len(expected))] == expected, what


@pytest.mark.parametrize("kind", VIEW_MAKERS)
def test_every_slice_matches_list_slicing(kind):
    for n in SIZES:
        view = VIEW_MAKERS[kind](n)
        elements = list(view)
        assert len(elements) == n
        for start, stop, step in itertools.product(BOUNDS, BOUNDS, STEPS):
            check_same(view[start:stop:step], elements[start:stop:step],
                       (kind, n, start, stop, step))


@pytest.mark.parametrize("kind", VIEW_MAKERS)
def test_slices_of_slices_and_reversal_compose_like_lists(kind):
    rng = random.Random(kind)
    for n in SIZES:
        view = VIEW_MAKERS[kind](n)
        elements = list(view)
        for _ in range(400):
            sliced, expected = view, elements
            for _ in range(rng.randint(2, 4)):
                cut = slice(rng.choice(BOUNDS), rng.choice(BOUNDS), rng.choice(STEPS))
                sliced, expected = sliced[cut], expected[cut]
            check_same(sliced, expected, (kind, n))


@pytest.mark.parametrize("kind", VIEW_MAKERS)
def test_indices_count_from_the_end_once(kind):
    message = "tree index is outside the sequence" if kind == "trees" else "index is outside the sequence"
    for n in SIZES:
        view = VIEW_MAKERS[kind](n)
        elements = list(view)
        for i in range(-7, 8):
            if -n <= i < n:
                assert view[i] == elements[i]
            else:
                with raises_message(IndexError, f"^{message}$"):
                    view[i]
        for huge in (2**63 - 1, -(2**63)):
            with pytest.raises(IndexError):
                view[huge]
        for bad in (1.0, 2**64, None, "x"):
            with pytest.raises(TypeError):
                view[bad]
        with pytest.raises(ValueError):
            view[::0]


def test_repr_and_element_classes():
    doc = _corvane.Document.from_dict([[{"id": 1, "text": "a", "ner": "S-X"}], [{"id": 1, "text": "b"}]])
    s = doc.sentences
    cases = [(s, "SentenceSequence", _corvane.Sentence, "_SentenceIterator"),
             (s[0].tokens, "TokenSequence", _corvane.Token, "_TokenIterator"),
             (s[0].words, "WordSequence", _corvane.Word, "_WordIterator"),
             (doc.ents, "SpanSequence", _corvane.Span, "_SpanIterator"),
             (leaf_tree(0).children, "TreeSequence", _corvane.ConstituencyTree, "_TreeIterator")]
    for view, name, element, iterator in cases:
        assert type(view) is getattr(_corvane, name)
        assert repr(view) == f"<corvane.{name} length={len(view)}>"
        assert all(type(e) is element for e in view)
        assert type(iter(view)) is type(reversed(view)) is getattr(_corvane, iterator)
        with pytest.raises(TypeError):
            type(view)()
        with pytest.raises(TypeError):
            type(iter(view))()
    assert repr(s[1:]) == "<corvane.SentenceSequence length=1>"


def test_iterators_fix_their_count_and_stay_exhausted():
    doc = words_document([2, 1])
    iterator = iter(doc.sentences)
    assert iter(iterator) is iterator
    assert [next(iterator).index, next(iterator).index] == [0, 1]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(iterator)
    assert list(reversed(words_document([0]).sentences[0].words)) == []


def test_membership_is_by_identity_of_the_data():
    doc = _corvane.Document.from_dict([[{"id": 1, "text": "a"}, {"id": (1, 1), "text": "e"}],
                                       [{"id": 1, "text": "a"}]])
    twin = _corvane.Document.from_dict([[{"id": 1, "text": "a"}]])
    first, second = doc.sentences
    assert first in doc.sentences and second in doc.sentences[1:]
    assert first not in doc.sentences[1:] and twin.sentences[0] not in doc.sentences
    empty = first.empty_words[0]
    assert empty in first.all_words and empty in first.empty_words and empty not in first.words
    assert first.words[0] in first.all_words[::-1]
    root = _corvane.Document.from_dict([[{"id": 1, "text": "a", "head": 0, "deprel": "root"}]]
                                       ).sentences[0]
    assert root.dependencies[0][0] not in root.words  # the ROOT word is no member
    for wrong in (first.tokens[0], None, 0):
        with pytest.raises(TypeError):
            wrong in doc.sentences  # noqa: B015
    tree = leaf_tree(2)
    assert tree.children[0] in tree.children
    assert _corvane.ConstituencyTree("x0") not in tree.children
