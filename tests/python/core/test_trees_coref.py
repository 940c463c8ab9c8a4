"""Constituency trees, coreference mentions, chains and attachments built from Python, and the
dependency view of a sentence."""

import pytest

import _corvane
from checks.errors import notes_of, raises_message

Tree = _corvane.ConstituencyTree
Mention = _corvane.CorefMention
Chain = _corvane.CorefChain
Attachment = _corvane.CorefAttachment


def test_trees_are_built_bottom_up_and_shared():
    leaf = Tree("dog")
    assert (leaf.is_leaf(), leaf.is_preterminal(), len(leaf), str(leaf), leaf.leaf_labels()) == (
        True, False, 1, "dog", ["dog"])
    assert len(leaf.children) == 0 and repr(leaf.children) == "<corvane.TreeSequence length=0>"
    dt = Tree("DT", [Tree("the")])
    np_tree = Tree("NP", (dt, Tree("NN", [Tree("dog")])))
    assert str(np_tree) == repr(np_tree) == "(NP (DT the) (NN dog))"
    assert (len(np_tree), np_tree.leaf_labels(), np_tree.children[0].is_preterminal()) == (
        2, ["the", "dog"], True)
    assert np_tree.children[0] == dt and np_tree.children[0] == np_tree.children[0]
    assert Tree("NP", [dt]) != Tree("NP", [dt])
    with pytest.raises(TypeError):
        iter(np_tree)
    for label, children in [(None, []), ("X", "ab"), ("X", [None]), ("X", [1]), (b"X", [])]:
        with pytest.raises(TypeError):
            Tree(label, children)
    with pytest.raises(TypeError):
        np_tree == "(NP)"  # noqa: B015


def test_deep_trees_do_not_exhaust_the_stack():
    tree = Tree("w")
    for _ in range(200_000):
        tree = Tree("X", [tree])
    assert len(tree) == 1 and tree.leaf_labels() == ["w"]
    assert str(tree).count("(") == 200_000
    del tree


class NoItems:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)


def bad_cast(note):
    """A position that does not convert: "bad cast", noting which value and why."""
    error = RuntimeError("bad cast")
    error.add_note(note)
    return error


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (1, 3, (1, 3)),
        ((2, 1), (2, 1), ((2, 1), (2, 1))),
        ([4, 2], (4, 2), ((4, 2), (4, 2))),
        (True, 2, (1, 2)),
        ((2, 1, 0), 1, ValueError("a zero-anaphora word position must contain two integers")),
        (1, (2,), ValueError("a zero-anaphora word position must contain two integers")),
        (2**31, 1, bad_cast("start_word: 2147483648 does not fit 32 bits")),
        (("a", 1), 1, bad_cast("start_word[0]: str does not convert to an integer")),
        (1, (1, 1.5), bad_cast("end_word[1]: float is not an integer")),
        (None, 1, TypeError),
        (1.0, 1, TypeError),
        (NoItems(), 1, KeyError),
    ],
)
def test_mention_word_positions(start, end, expected):
    if isinstance(expected, tuple):
        mention = Mention(2, start, end)
        assert (mention.sentence, mention.start_word, mention.end_word) == (2, *expected)
        return
    kind = expected if isinstance(expected, type) else type(expected)
    with pytest.raises(kind) as caught:
        Mention(0, start, end)
    if not isinstance(expected, type):
        assert str(caught.value) == str(expected)
        assert notes_of(caught.value) == notes_of(expected)


def test_mention_reads_end_before_start():
    with pytest.raises(ValueError, match="two integers"):
        Mention(0, "abc", (1, 2, 3))  # the end's length error, not the start's bad cast
    with raises_message(ValueError, "^a coreference mention sentence index cannot be negative$"):
        Mention(-1, 0, 1)
    assert repr(Mention(4, 0, 1)) == "<CorefMention sentence=4>"
    with pytest.raises(TypeError):
        Mention(0, 1)


def test_chains_and_attachments():
    mention = Mention(0, 0, 1)
    chain = Chain(3, [mention], "the dog")
    assert (chain.index, chain.representative_text, chain.representative_index) == (3, "the dog", None)
    assert repr(chain) == "<CorefChain index=3 representative=the dog>"
    assert chain.mentions[0] is not chain.mentions[0] and chain.mentions[0].end_word == 1
    assert Chain(0, (mention, mention), "x", representative_index=1).representative_index == 1
    for args, message in [((3, [mention], "x", 1), "the representative coreference mention index is invalid"),
                          ((-1, [mention], "x", 5), "a coreference chain index cannot be negative"),
                          ((0, [], "x", -1), "the representative coreference mention index is invalid")]:
        with raises_message(ValueError, f"^{message}$"):
            Chain(*args)
    for args in [(0, None, "x"), (0, "ab", "x"), (0, [1], "x"), (0, [mention], None)]:
        with pytest.raises(TypeError):
            Chain(*args)

    attachment = Attachment(chain, True, False, False)
    assert attachment.chain is chain and attachment.chain is attachment.chain
    assert attachment.to_json() == {"index": 3, "representative_text": "the dog", "is_start": True}
    assert list(Attachment(chain, True, True, True).to_json()) == [
        "index", "representative_text", "is_start", "is_end", "is_representative"]
    assert Attachment(chain, False, False, False).to_json() == {"index": 3, "representative_text": "the dog"}
    assert repr(attachment) == "<CorefAttachment chain=3>"
    for args in [(chain, 1, 0, 0), (None, True, True, True), (mention, True, True, True)]:
        with pytest.raises(TypeError):
            Attachment(*args)


def sentence_with_heads(*heads, relations=None):
    relations = relations or ["dep"] * len(heads)
    entries = [{"id": i + 1, "text": f"w{i + 1}", "head": h, "deprel": r}
               for i, (h, r) in enumerate(zip(heads, relations))]
    return _corvane.Document.from_dict([entries]).sentences[0]


def test_dependencies_and_roots():
    s = sentence_with_heads(2, 0, 2)
    triples = [(h.id, rel, d.id) for h, rel, d in s.dependencies]
    assert triples == [(2, "dep", 1), (0, "dep", 2), (2, "dep", 3)]
    root = s.dependencies[1][0]
    assert (root.text, root.sent, root == s.dependencies[1][0]) == ("ROOT", s, True)
    assert root != s.words[0]
    assert [w.id for w in s.get_roots()] == [2]

    bare = _corvane.Document.from_dict([[{"id": 1, "text": "a"}, {"id": 2, "text": "b", "head": 0}]]
                                       ).sentences[0]
    assert bare.dependencies == [] and [w.id for w in bare.get_roots()] == [2]
    assert _corvane.Document.from_dict([[{"id": 1, "text": "a"}]]).sentences[0].get_roots() == []


@pytest.mark.parametrize("head", [4, 100, -1, -3, -2147483647])
def test_heads_outside_the_sentence_name_no_word(head):
    # A negative head must not count from the end of the sentence's words.
    s = sentence_with_heads(0, 1, 2)
    s.words[2].head = head
    with raises_message(IndexError, "^index is outside the sequence$"):
        s.dependencies


def test_empty_words_never_appear_in_dependencies():
    doc = _corvane.Document.from_dict([[{"id": 1, "text": "a", "head": 0, "deprel": "root"},
                                        {"id": (1, 1), "text": "e", "head": 1, "deprel": "dep"}]])
    assert [(h.id, d.id) for h, _, d in doc.sentences[0].dependencies] == [(0, 1)]
