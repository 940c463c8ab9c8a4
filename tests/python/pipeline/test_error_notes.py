"""What an error knows beyond its fixed message arrives as the exception's notes: str(exc) stays
the message callers compare word for word, and the notes say where (the dict form's value, the
bundle and its file, the JSON path, the pipeline's processor) and what to do (the valid names,
the packages to choose from)."""

import ast
import json
import shutil

import pytest

import _corvane
from checks.errors import notes_of, raises_exactly
from fixtures.bundle_writer import write_index
from fixtures.pipeline_models import write_pipeline_models


@pytest.fixture(scope="module")
def pristine_models(tmp_path_factory):
    """A model directory with a tokenizer, a tagger and the lemmatizer's two packages."""
    directory = tmp_path_factory.mktemp("pristine")
    write_pipeline_models(directory, ["tokenize", "pos", "lemma"])
    return directory


def edit_manifest(bundle, change):
    manifest = json.loads((bundle / "manifest.json").read_text())
    change(manifest)
    (bundle / "manifest.json").write_text(json.dumps(manifest))


def grow_tensor_file(bundle):
    with open(bundle / "tensors.bin", "ab") as tensors:
        tensors.write(b"\0")


def respace_assets(bundle):
    """Still the same JSON, but no longer the bytes the manifest's digest was made of."""
    (bundle / "assets.json").write_bytes((bundle / "assets.json").read_bytes() + b" ")


def cut_assets(bundle):
    (bundle / "assets.json").write_bytes((bundle / "assets.json").read_bytes()[:40])


def number_the_fourth_upos_tag(bundle):
    assets = json.loads((bundle / "assets.json").read_text())
    assets["vocab"]["upos"]["_id2unit"][3] = 7
    (bundle / "assets.json").write_text(json.dumps(assets))


def list_the_tagger_twice(bundle):
    index_path = bundle.parent / "index.json"
    index = json.loads(index_path.read_text())
    index["bundles"] += [entry for entry in index["bundles"] if entry["processor"] == "pos"]
    index_path.write_text(json.dumps(index))


def shift_second_tensor(manifest):
    manifest["tensors"][1]["offset"] += 4


def number_the_second_name(manifest):
    manifest["tensors"][1]["name"] = 5


def pipeline(**options):
    return lambda models: _corvane.Pipeline("en", model_dir=models, **options)


def run_without_models(models):
    _corvane.Pipeline("en", processors="tokenize,pos").process("Hi there")


LOADING_POS = ["while loading the 'pos' bundle at {pos}",
               "for the pipeline's processor 'pos' (package 'default')"]

# Each row: a damage done to the tagger's bundle (or none), the call, then the error's type, its
# message and its notes, innermost first. {pos} stands for the tagger's bundle directory and
# {index} for the model index.
CASES = [
    ("from_dict, a head beyond 32 bits", None,
     lambda models: _corvane.Document.from_dict(
         [[{"id": 1, "text": "a"}], [{"id": 1, "text": "b", "head": 2**32}]]),
     RuntimeError, "bad cast", ["sentences[1][0]['head']: 4294967296 does not fit 32 bits"]),
    ("from_dict, a text with a lone surrogate", None,
     lambda models: _corvane.Document.from_dict([], "ab\udc80"),
     RuntimeError, "bad cast", ["text: a lone surrogate at offset 2"]),
    ("a processor name that is no str", None, pipeline(processors=["tokenize", 7]),
     RuntimeError, "bad cast", ["processors[1]: int is not a str"]),
    ("processors of another kind", None, pipeline(processors={"tokenize"}),
     RuntimeError, "bad cast", ["processors: set is neither a str nor a list of str"]),
    ("a package with a lone surrogate", None, pipeline(processors="tokenize", package="d\ud800"),
     RuntimeError, "bad cast", ["package: a lone surrogate at offset 1"]),
    ("an unknown processor", None, pipeline(processors="tokenize,tagger"),
     ValueError, "unknown processor: 'tagger'",
     ["valid processors: langid, tokenize, mwt, pos, lemma, depparse, ner, sentiment, "
      "constituency, coref, morphseg"]),
    ("an ambiguous default package", None, pipeline(processors="tokenize,pos,lemma"),
     _corvane.ModelBundleError, "package 'default' is ambiguous for converted processor 'lemma'",
     ["packages for 'lemma' in the index: 'tagged', 'plain'",
      "model index: {index}", "for the pipeline's processor 'lemma' (package 'default')",
      "choose one with package={'lemma': 'tagged'}"]),
    ("a package the index does not hold", None,
     pipeline(processors="tokenize,pos", package={"pos": "fast"}),
     _corvane.ModelBundleError, "no converted bundle for en/pos/fast",
     ["packages for 'pos' in the index: 'default'",
      "model index: {index}", "for the pipeline's processor 'pos' (package 'fast')",
      "choose it by leaving out package="]),
    ("a doubled index entry", list_the_tagger_twice, pipeline(processors="tokenize,pos"),
     _corvane.ModelBundleError, "package 'default' is ambiguous for converted processor 'pos'",
     ["packages for 'pos' in the index: 'default', 'default'; the index lists 'default' more "
      "than once (a damaged index)",
      "model index: {index}", "for the pipeline's processor 'pos' (package 'default')"]),
    ("a package name with a line break", None,
     pipeline(processors="tokenize,pos", package={"pos": "fast\nslow"}),
     _corvane.ModelBundleError, "invalid package: fast\nslow",
     ["for the pipeline's processor 'pos' (package 'fast\\nslow')"]),
    ("from_dict, a head of a hundred and one digits", None,
     lambda models: _corvane.Document.from_dict([[{"id": 1, "text": "a", "head": 10**100}]]),
     RuntimeError, "bad cast",
     ["sentences[0][0]['head']: 1" + "0" * 59 + "\u2026 (101 characters) does not fit 32 bits"]),
    ("a pipeline without a model directory", None, run_without_models,
     _corvane.ProcessorNotImplementedError,
     "the 'tokenize' processor is registered but native inference is not implemented",
     ["the pipeline was built without a model directory (model_dir), so its processors have no "
      "models to run", "in the pipeline's processor 'tokenize'"]),
    ("a tensor file of another size", grow_tensor_file, pipeline(processors="tokenize,pos"),
     _corvane.ModelBundleError, "tensor file size mismatch",
     ["file: {pos}/tensors.bin", *LOADING_POS]),
    ("assets that are not the ones digested", respace_assets,
     pipeline(processors="tokenize,pos", verify_model_checksums=True),
     _corvane.ModelBundleError, "assets checksum mismatch", ["file: {pos}/assets.json", *LOADING_POS]),
    ("assets cut short", cut_assets, pipeline(processors="tokenize,pos"),
     _corvane.POSModelError, "unterminated string at JSON byte 40",
     ["file: {pos}/assets.json", *LOADING_POS]),
    ("a tag that is no string", number_the_fourth_upos_tag, pipeline(processors="tokenize,pos"),
     _corvane.POSModelError, "expected JSON string at assets.vocab.upos._id2unit[]",
     ["JSON path: assets.vocab.upos._id2unit[3]", "file: {pos}/assets.json", *LOADING_POS]),
    ("a misaligned tensor", lambda bundle: edit_manifest(bundle, shift_second_tensor),
     pipeline(processors="tokenize,pos"),
     _corvane.ModelBundleError, "misaligned tensor: 'pretrained_emb.weight'",
     ["file: {pos}/manifest.json", *LOADING_POS]),
    ("a tensor name that is no string", lambda bundle: edit_manifest(bundle, number_the_second_name),
     pipeline(processors="tokenize,pos"),
     _corvane.ModelBundleError, "expected JSON string at manifest.tensors[1]",
     ["JSON path: manifest.tensors[1].name", "file: {pos}/manifest.json", *LOADING_POS]),
]


@pytest.mark.parametrize("damage, call, error, message, notes",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_errors_carry_their_message_and_notes(pristine_models, tmp_path, damage, call, error,
                                              message, notes):
    models = tmp_path / "models"
    shutil.copytree(pristine_models, models)
    language_dir = models / "1.14.0" / "en"
    if damage is not None:
        damage(language_dir / "pos")
    with raises_exactly(error, message) as caught:
        call(models)
    assert type(caught.value) is error
    def placed(note):
        return (note.replace("{pos}", str(language_dir / "pos"))
                .replace("{index}", str(language_dir / "index.json")))
    assert notes_of(caught.value) == [placed(note) for note in notes]


def test_the_pristine_models_load(pristine_models):
    """The damage alone makes the rows above fail."""
    loaded = _corvane.Pipeline("en", processors="tokenize,pos", model_dir=pristine_models,
                               verify_model_checksums=True)
    assert [processor.implemented for processor in loaded.processors] == [True, True]


# -- the package a note offers ------------------------------------------------------------------

TOKENIZE = [("tokenize", "default", "tokenize")]
TOKENIZE_TWICE = TOKENIZE + [("tokenize", "plain", "tokenize")]
POS = [("pos", "default", "pos")]
POS_TWICE = POS + [("pos", "fast", "pos")]
LEMMA = [("lemma", "tagged", "lemma_tagged"), ("lemma", "plain", "lemma_plain")]
LEMMA_AS_DEFAULT = [("lemma", "default", "lemma_tagged"), ("lemma", "plain", "lemma_plain")]

# Each row: the index's entries (processor, package, the pristine models' bundle directory), the
# processors, the package asked for, and the last note of the error, which offers the call.
HINTS = [
    ("two lemmatizers", TOKENIZE + POS + LEMMA, "tokenize,pos,lemma", "default",
     "choose one with package={'lemma': 'tagged'}"),
    # A package named "default" among others cannot be picked by its name.
    ("a lemmatizer named 'default'", TOKENIZE + POS + LEMMA_AS_DEFAULT, "tokenize,pos,lemma",
     "default", "choose one with package={'lemma': 'plain'}"),
    ("a lemmatizer named 'default', asked for by name", TOKENIZE + POS + LEMMA_AS_DEFAULT,
     "tokenize,pos,lemma", {"lemma": "default"}, "choose one with package={'lemma': 'plain'}"),
    # The other processors keep the name they were given.
    ("one name for every processor", TOKENIZE_TWICE + POS + LEMMA, "tokenize,pos,lemma", "plain",
     "choose it with package={'tokenize': 'plain', 'lemma': 'plain'}"),
    # The processors after the first are chosen for as well, and the mapping's entries kept.
    ("two processors to choose for", TOKENIZE_TWICE + POS_TWICE + LEMMA, "tokenize,pos,lemma",
     {"lemma": "plain"}, "choose one with package={'tokenize': 'plain', 'pos': 'fast', "
                         "'lemma': 'plain'}"),
    ("a mapping that names a package not listed", TOKENIZE + POS, "tokenize,pos", {"pos": "fast"},
     "choose it by leaving out package="),
]


@pytest.mark.parametrize("entries, processors, package, hint", [row[1:] for row in HINTS],
                         ids=[row[0] for row in HINTS])
def test_the_package_a_note_offers_loads_and_runs(pristine_models, tmp_path, entries, processors,
                                                  package, hint):
    models = tmp_path / "models"
    shutil.copytree(pristine_models, models)
    write_index(models, language="en", bundles=entries)
    with pytest.raises(_corvane.ModelBundleError) as caught:
        _corvane.Pipeline("en", processors=processors, package=package, model_dir=models)
    assert notes_of(caught.value)[-1] == hint
    offered = hint.partition("package=")[2]
    options = {"package": ast.literal_eval(offered)} if offered else {}
    followed = _corvane.Pipeline("en", processors=processors, model_dir=models, **options)
    assert [w.text for w in followed("Dogs run.").iter_words()] == ["Dogs", "run", "."]


# -- what a note shows of the input it quotes, and of the list it was given ----------------------

@pytest.fixture(scope="module")
def depparse(model_dir):
    return _corvane.DepparseProcessor(str(model_dir / "1.14.0" / "en" / "depparse"))


def untagged(*words):
    """A document whose one sentence no tagger ran over: parsing it fails, naming its first word."""
    return _corvane.Document.from_dict([[{"id": i + 1, "text": text} for i, text in enumerate(words)]])


def tagged(*words):
    return _corvane.Document.from_dict(
        [[{"id": i + 1, "text": text, "upos": "NOUN"} for i, text in enumerate(words)]])


def place_note(processor, document):
    with raises_exactly(_corvane.DepparseModelError, "POS must run before depparse") as caught:
        processor.process(document)
    return notes_of(caught.value)


@pytest.mark.parametrize("word", [
    "cat", "don't", "tab\there", "line\nbreak", "\x1b[2J", "nul\x00", "back\\slash", "\x7f",
    "\u00a0", "\u2028", "\u200b", "\ue000", "caf\u00e9 \u4e2d\U0001f600", "z" * 60,
])
def test_a_quoted_word_reads_as_python_writes_it(depparse, word):
    assert place_note(depparse, untagged(word, "ok")) == [f"in doc.sentences[0], word 1 {word!r}"]


@pytest.mark.parametrize("word, shown", [
    ("z" * 100_007, "'" + "z" * 60 + "'\u2026 (100,007 characters)"),
    ("y" * 61, "'" + "y" * 60 + "'\u2026 (61 characters)"),
    # Escapes count with their width: six and a half repetitions fill the sixty characters.
    ("\x1b[2J\n" * 50_000, "'" + "\\x1b[2J\\n" * 6 + "\\x1b[2'\u2026 (250,000 characters)"),
], ids=["100,007 letters", "61 letters", "terminal escapes and line breaks"])
def test_a_long_word_is_cut_to_one_short_printable_line(depparse, word, shown):
    [note] = place_note(depparse, untagged(word, "ok"))
    assert note == f"in doc.sentences[0], word 1 {shown}"
    assert len(note) <= 300 and note.isprintable()


# Each row: a processor that fails on a document a tagger never ran over, and the note that
# names the place inside that document.
LIST_FAILURES = [
    ("depparse", _corvane.DepparseModelError, "POS must run before depparse"),
    ("constituency", _corvane.ConstituencyModelError, "constituency requires XPOS on every word"),
]


@pytest.mark.parametrize("name, error, message", LIST_FAILURES, ids=[row[0] for row in LIST_FAILURES])
def test_a_failure_in_a_list_names_the_document(model_dir, name, error, message):
    processor_class = {"depparse": _corvane.DepparseProcessor,
                       "constituency": _corvane.ConstituencyProcessor}[name]
    processor = processor_class(str(model_dir / "1.14.0" / "en" / name))
    good = lambda: _corvane.Document.from_dict(  # noqa: E731
        [[{"id": 1, "text": "fine", "upos": "NOUN", "xpos": "NN"}]])
    bad = _corvane.Document.from_dict([[{"id": 1, "text": "fine", "upos": "NOUN", "xpos": "NN"}],
                                       [{"id": 1, "text": "ok"}]])
    place = "in doc.sentences[1], word 1 'ok'"
    with raises_exactly(error, message) as caught:
        processor.bulk_process([good(), good(), bad])
    assert notes_of(caught.value) == [place, "in documents[2]"]
    # Alone, the document is no list's.
    with raises_exactly(error, message) as caught:
        processor.process(bad)
    assert notes_of(caught.value) == [place]
