"""What an error knows beyond its fixed message arrives as the exception's notes: str(exc) stays
the message callers compare word for word, and the notes say where (the dict form's value, the
bundle and its file, the JSON path, the pipeline's processor) and what to do (the valid names,
the packages to choose from)."""

import json
import shutil

import pytest

import _corvane
from checks.errors import notes_of, raises_exactly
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
     ["packages for 'lemma' in the index: 'tagged', 'plain'; choose one with package='tagged' "
      "or package={'lemma': 'tagged'}",
      "model index: {index}", "for the pipeline's processor 'lemma' (package 'default')"]),
    ("a package the index does not hold", None,
     pipeline(processors="tokenize,pos", package={"pos": "fast"}),
     _corvane.ModelBundleError, "no converted bundle for en/pos/fast",
     ["packages for 'pos' in the index: 'default'; choose one with package='default' or "
      "package={'pos': 'default'}",
      "model index: {index}", "for the pipeline's processor 'pos' (package 'fast')"]),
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
