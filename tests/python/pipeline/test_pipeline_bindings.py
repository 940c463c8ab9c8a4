"""Pipelines and processors as Python sees them: constructor arguments and the order of their
checks, the processing overloads, the processor classes without models, and the interpreter lock
released while native processing runs."""

import pathlib
import threading
import time

import pytest

import _corvane
from fixtures.pipeline_models import BUNDLES

PROCESSOR_CLASSES = {
    "langid": "LangIDProcessor", "tokenize": "TokenizeProcessor", "mwt": "MWTProcessor",
    "pos": "POSProcessor", "lemma": "LemmaProcessor", "depparse": "DepparseProcessor",
    "ner": "NERProcessor", "sentiment": "SentimentProcessor",
    "constituency": "ConstituencyProcessor", "coref": "CorefProcessor",
    "morphseg": "MorphSegProcessor",
}


def test_default_pipeline_holds_five_unloaded_processors():
    pipeline = _corvane.Pipeline("en")
    assert repr(pipeline) == "<Pipeline lang=en processors=5>"
    assert (pipeline.lang, pipeline.package, pipeline.model_dir, pipeline.resources_version) == (
        "en", "default", None, "1.14.0")
    processors = pipeline.processors
    assert [p.name for p in processors] == ["tokenize", "mwt", "pos", "lemma", "depparse"]
    for p in processors:
        assert type(p) is getattr(_corvane, PROCESSOR_CLASSES[p.name])
        assert isinstance(p, _corvane.Processor) and not p.implemented
    assert pipeline.processors[0] is processors[0]  # the object that already stands for it
    processors.clear()
    assert len(pipeline.processors) == 5
    with pytest.raises(_corvane.ProcessorNotImplementedError, match="'tokenize'"):
        pipeline.process("text")


def test_processors_outlive_their_pipeline():
    tokenize = _corvane.Pipeline("en", processors="tokenize").processors[0]
    import gc

    gc.collect()
    assert (tokenize.name, tokenize.requires, tokenize.provides) == ("tokenize", [], ["tokenize"])


@pytest.mark.parametrize(
    "processors, names",
    [(" tokenize ,, pos ,", ["tokenize", "pos"]), ("", []), (None, []), (",", []),
     ("\ttokenize\n,\x0bpos\x0c\r", ["tokenize", "pos"]), (["tokenize", "pos"], ["tokenize", "pos"]),
     (("tokenize",), ["tokenize"])],
)
def test_processor_lists(processors, names):
    assert [p.name for p in _corvane.Pipeline("en", processors=processors).processors] == names


def test_pipeline_without_processors_returns_documents_of_the_text():
    pipeline = _corvane.Pipeline("en", processors=None)
    doc = pipeline.process("Hi")
    assert (doc.text, len(doc.sentences)) == ("Hi", 0)
    given = _corvane.Document("x")
    assert pipeline(given) == given and pipeline.process(given) == given
    assert pipeline(given) is not given and pipeline.bulk_process([given])[0] is not given
    assert pipeline.process([]) == [] and pipeline.bulk_process([]) == []
    assert [d.text for d in pipeline(["a", "b"])] == ["a", "b"]
    assert [d.text for d in pipeline.process_many(("a",))] == ["a"]
    assert pipeline.bulk_process([given])[0] == given
    assert pipeline.process_many([given, given]) == [given, given]
    for call, argument in [(pipeline.bulk_process, "x"), (pipeline.process, None),
                           (pipeline.process, 5), (pipeline.process, ["a", given]),
                           (pipeline.process_many, given), (pipeline, b"x")]:
        with pytest.raises(TypeError):
            call(argument)
    with pytest.raises(TypeError):
        pipeline.process(text="x")


def test_pipeline_properties_keep_what_the_constructor_received(tmp_path):
    for model_dir in (str(tmp_path), bytes(tmp_path), tmp_path):
        pipeline = _corvane.Pipeline("en", processors=None, model_dir=model_dir)
        assert isinstance(pipeline.model_dir, pathlib.Path) and pipeline.model_dir == tmp_path
    pipeline = _corvane.Pipeline("en", processors="tokenize,pos,lemma", package={"pos": "b", "lemma": "a"})
    assert list(pipeline.package.items()) == [("lemma", "a"), ("pos", "b")]
    assert pipeline.package is not pipeline.package


class OddItems(dict):
    """A mapping whose items are not pairs."""

    def __init__(self, items):
        super().__init__(pos="x")
        self._items = items

    def items(self):
        if isinstance(self._items, Exception):
            raise self._items
        return self._items


MAPPING_MESSAGE = "package mapping processor names and package names must be strings"
PACKAGE_MESSAGE = "package must be a string or mapping from processor names to package names"


# Each row holds several faults at once; the one reported is the first check in the
# constructor's order.
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"lang": 1, "processors": 5}, TypeError, None),
        ({"verify_model_checksums": 1}, TypeError, None),
        ({"resources_version": None}, TypeError, None),
        ({"langid_lang_subset": "en"}, TypeError, None),
        ({"model_dir": 3}, TypeError, None),
        ({"processors": 5, "package": None}, RuntimeError, "bad cast"),
        ({"processors": b"tokenize"}, RuntimeError, "bad cast"),
        ({"processors": {"tokenize"}}, RuntimeError, "bad cast"),
        ({"processors": ["tokenize", 1]}, RuntimeError, "bad cast"),
        ({"processors": "tok\ud800"}, RuntimeError, "bad cast"),
        ({"package": "de\ud800"}, RuntimeError, "bad cast"),
        ({"package": None, "lang": ""}, TypeError, PACKAGE_MESSAGE),
        ({"package": ["pos"]}, TypeError, PACKAGE_MESSAGE),
        ({"processors": "pos", "package": {"pos": 1}, "lang": ""}, TypeError, MAPPING_MESSAGE),
        ({"processors": "pos", "package": {1: "x"}}, TypeError, MAPPING_MESSAGE),
        ({"processors": "pos", "package": OddItems([1, 2])}, TypeError, MAPPING_MESSAGE),
        ({"processors": "pos", "package": OddItems([("pos", "x", "y")])}, TypeError, MAPPING_MESSAGE),
        ({"processors": "pos", "package": OddItems(None)}, TypeError, MAPPING_MESSAGE),
        ({"processors": "pos", "package": OddItems(KeyError("x"))}, TypeError, MAPPING_MESSAGE),
        ({"processors": "pos", "package": OddItems([("pos", "\ud800")])}, TypeError, MAPPING_MESSAGE),
        ({"lang": "", "package": "", "resources_version": ""}, ValueError,
         "a pipeline language is required"),
        ({"package": "", "resources_version": ""}, ValueError, "a pipeline package cannot be empty"),
        ({"resources_version": "", "processors": "pos,pos"}, ValueError,
         "a pipeline resources version cannot be empty"),
        ({"processors": "pos,tokenize,pos,tokenize", "package": {"ner": "x"}}, ValueError,
         "a processor may only appear once in a pipeline: 'pos'"),
        ({"processors": "pos,lemma", "package": {"ner": "x", "lemma": ""}}, ValueError,
         "package for processor 'lemma' cannot be empty"),
        ({"processors": "pos,lemma", "package": {"pos": "", "ner": "x"}}, ValueError,
         "package was specified for unrequested processor: 'ner'"),
        ({"processors": "pos,bogus,tokenize"}, ValueError, "unknown processor: 'bogus'"),
        ({"processors": ["tokenize", " pos"]}, ValueError, "unknown processor: ' pos'"),
        ({"processors": "pos,tokenize"}, _corvane.ProcessorRequirementsError,
         "processor 'pos' is missing requirements: tokenize"),
        ({"processors": "tokenize,depparse"}, _corvane.ProcessorRequirementsError,
         "processor 'depparse' is missing requirements: pos, lemma"),
    ],
)
def test_constructor_checks_in_order(kwargs, error, message):
    kwargs = {"lang": "en", **kwargs}
    with pytest.raises(error) as caught:
        _corvane.Pipeline(**kwargs)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message


def test_requirements_errors_are_value_errors():
    with pytest.raises(ValueError):
        _corvane.Pipeline("en", processors="pos")


@pytest.mark.parametrize("model_dir, message", [
    (None, "cannot open JSON file: {tmp}/1.14.0/en/index.json"),  # no index in the directory
    ("", "the model directory path is empty"),  # not the current directory, nor a filesystem error
])
def test_a_wrong_model_directory_fails_with_the_bundle_error(tmp_path, model_dir, message):
    with pytest.raises(_corvane.ModelBundleError) as caught:
        _corvane.Pipeline("en", processors="tokenize",
                          model_dir=tmp_path if model_dir is None else model_dir)
    assert str(caught.value) == message.format(tmp=tmp_path)


@pytest.mark.parametrize("name", PROCESSOR_CLASSES)
def test_unloaded_processor_classes(name):
    cls = getattr(_corvane, PROCESSOR_CLASSES[name])
    processor = cls()
    spec = _corvane.processor_specs()[name]
    assert (processor.name, processor.requires, processor.provides, processor.module) == (
        name, spec["requires"], [name], spec["module"])
    assert (processor.implemented, processor.bundle_path) == (False, None)
    assert repr(processor) == f"<{name} processor implemented=False>"
    assert processor.bulk_process([]) == []
    for call in (processor.process, processor, lambda d: processor.bulk_process([d])):
        with pytest.raises(NotImplementedError) as caught:
            call(_corvane.Document("x"))
        assert type(caught.value) is _corvane.ProcessorNotImplementedError
        assert f"'{name}'" in str(caught.value)
    with pytest.raises(TypeError):
        processor.process(document=_corvane.Document("x"))
    with pytest.raises(TypeError):
        processor.process("text")


NOT_LOADED = "the '{}' processor has no loaded model bundle"


@pytest.mark.parametrize(
    "cls, member, args, kwargs",
    [
        ("LangIDProcessor", "identify", ("text",), {}),
        ("LangIDProcessor", "identify_many", (["a", "b"],), {}),
        ("TokenizeProcessor", "predict_labels", ("text",), {}),
        ("MWTProcessor", "expand", ("del",), {}),
        ("LemmaProcessor", "lemmatize", (), {"word": "dogs", "pos": None}),
        ("LemmaProcessor", "lemmatize", ("dogs", "NOUN"), {}),
        ("NERProcessor", "tag", (), {"tokens": ("a", "b")}),
        ("SentimentProcessor", "classify", (["a"],), {}),
        ("SentimentProcessor", "classify", (), {"tokens": ["a"]}),
        ("SentimentProcessor", "classify_many", (), {"sentences": [["a"]], "batch_size": 1}),
        ("ConstituencyProcessor", "parse", (["a"], ["X"]), {}),
        ("ConstituencyProcessor", "parse", (), {"tags": ["X"], "words": ["a"]}),
        ("ConstituencyProcessor", "parse_many", (), {"sentences": [["a"]], "tags": [["X"]]}),
        ("ConstituencyProcessor", "uses_xpos", None, None),
        ("CorefProcessor", "predicts_singletons", None, None),
        ("CorefProcessor", "predicts_zero_anaphora", None, None),
        ("MorphSegProcessor", "segment", ("words",), {}),
        ("MorphSegProcessor", "segment", (), {"word": "words"}),
        ("MorphSegProcessor", "segment_many", (), {"words": ["a"]}),
    ],
)
def test_model_members_of_unloaded_processors(cls, member, args, kwargs):
    processor = getattr(_corvane, cls)()
    with pytest.raises(_corvane.ProcessorNotImplementedError) as caught:
        value = getattr(processor, member)
        if args is not None:
            value(*args, **kwargs)
    assert str(caught.value) == NOT_LOADED.format(processor.name)


@pytest.mark.parametrize(
    "cls, member, args, kwargs",
    [
        ("SentimentProcessor", "classify_many", ([["a"]],), {"batch_size": -1}),
        ("SentimentProcessor", "classify", ("ab",), {}),
        ("LemmaProcessor", "lemmatize", (), {"word": 1}),
        ("LemmaProcessor", "lemmatize", ("a", 1), {}),
        ("LangIDProcessor", "identify", (), {"text": "x"}),  # positional only
        ("TokenizeProcessor", "predict_labels", (None,), {}),
        ("MWTProcessor", "expand", (), {"token": "x"}),
        ("NERProcessor", "tag", ("ab",), {}),
        ("ConstituencyProcessor", "parse_many", ([["a"]], [1]), {}),
        ("MorphSegProcessor", "segment_many", ({"a"},), {}),
    ],
)
def test_processor_arguments_are_converted_before_anything_runs(cls, member, args, kwargs):
    with pytest.raises(TypeError):
        getattr(getattr(_corvane, cls)(), member)(*args, **kwargs)


def test_processor_constructors():
    assert _corvane.LangIDProcessor().lang_subset == []
    for cls in PROCESSOR_CLASSES.values():
        with pytest.raises(TypeError):
            getattr(_corvane, cls)(model_path="x", verify_checksums=1)
    with pytest.raises(TypeError):
        _corvane.Processor()


def test_processor_specs():
    specs = _corvane.processor_specs()
    assert list(specs) == list(PROCESSOR_CLASSES)
    assert specs["depparse"] == {"requires": ["tokenize", "pos", "lemma"], "provides": ["depparse"],
                                 "module": "ud", "implemented": True}
    assert all(list(row) == ["requires", "provides", "module", "implemented"] for row in specs.values())
    # Native inference exists for every kind, loaded or not.
    assert all(row["implemented"] is True for row in specs.values())
    assert [specs[n]["module"] for n in ("langid", "tokenize", "coref")] == ["extended", "ud", "coref"]
    specs["pos"]["requires"].append("x")
    del specs["ner"]
    assert _corvane.processor_specs()["pos"]["requires"] == ["tokenize"]
    assert "ner" in _corvane.processor_specs()


def test_other_threads_run_while_a_processor_works(corvane_testing):
    """A processing call releases the interpreter lock for its native work: a Python thread
    keeps running during the call, not only before and after it."""
    slow = corvane_testing.SlowProcessor(0.6)
    doc = _corvane.Document("x")
    for run in (slow.process, slow, lambda d: slow.bulk_process([d, d])[0]):
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.perf_counter())
                time.sleep(0.001)

        thread = threading.Thread(target=tick)
        thread.start()
        time.sleep(0.05)
        started = time.perf_counter()
        assert run(doc) == doc
        ended = time.perf_counter()
        stop.set()
        thread.join()
        middle = [t for t in ticks if started + 0.2 < t < ended - 0.2]
        assert ended - started >= 0.55 and len(middle) >= 10


def positional_only_calls():
    """Every processing call that takes its argument by position only, with an argument that
    converts: (label, bound member, argument, what a positional call raises or None)."""
    pipeline = _corvane.Pipeline("en", processors=None)
    tokenize = _corvane.TokenizeProcessor()
    doc = _corvane.Document("x")
    calls = [(f"Pipeline.{name}", getattr(pipeline, name), argument, None)
             for name, argument in [("process", "x"), ("process", doc), ("process", ["x"]),
                                    ("process", [doc]), ("__call__", "x"), ("__call__", doc),
                                    ("__call__", ["x"]), ("__call__", [doc]),
                                    ("bulk_process", ["x"]), ("bulk_process", [doc]),
                                    ("process_many", ["x"]), ("process_many", [doc])]]
    calls += [("Processor.process", tokenize.process, doc, _corvane.ProcessorNotImplementedError),
              ("Processor.__call__", tokenize.__call__, doc, _corvane.ProcessorNotImplementedError),
              ("Processor.bulk_process", tokenize.bulk_process, [], None)]
    calls += [(f"{cls}.{name}", getattr(getattr(_corvane, cls)(), name), argument,
               _corvane.ProcessorNotImplementedError)
              for cls, name, argument in [("LangIDProcessor", "identify", "x"),
                                          ("LangIDProcessor", "identify_many", ["x"]),
                                          ("TokenizeProcessor", "predict_labels", "x"),
                                          ("MWTProcessor", "expand", "x")]]
    return calls


def test_processing_calls_take_their_argument_by_position_only():
    for label, call, argument, error in positional_only_calls():
        if error is None:
            call(argument)
        else:
            with pytest.raises(error):
                call(argument)
        for keyword in ("arg", "text", "texts", "document", "documents", "token"):
            with pytest.raises(TypeError):
                call(**{keyword: argument})
            with pytest.raises(TypeError):
                call(argument, **{keyword: argument})


def longest_stall_of_the_main_thread(run):
    """Runs `run` on another thread while this thread keeps executing Python code; returns how
    long the call took and the longest time during it in which this thread could not run."""
    window = {}

    def target():
        window["start"] = time.perf_counter()
        result = run()
        window["end"] = time.perf_counter()
        del result  # freeing the documents is no part of the call

    thread = threading.Thread(target=target)
    ticks = []
    thread.start()
    while thread.is_alive():
        ticks.append(time.perf_counter())
    thread.join()
    start, end = window["start"], window["end"]
    inside = [start, *(t for t in ticks if start < t < end), end]
    return end - start, max(b - a for a, b in zip(inside, inside[1:]))


def assert_runs_without_the_lock(run):
    """Were the lock held, this thread would stall for the whole call, on every attempt; a busy
    machine may stall it once by chance."""
    attempts = []
    for _ in range(3):
        duration, stall = longest_stall_of_the_main_thread(run)
        attempts.append((duration, stall))
        if duration > 0.03 and stall < duration / 2:
            return
    pytest.fail(f"the calling thread held the lock: (duration, stall) {attempts}")


def halves(text):
    return [text[:len(text) // 2], text[len(text) // 2:]]


@pytest.mark.parametrize("member, make_argument", [
    ("process", str), ("__call__", str), ("process", halves), ("__call__", halves),
    ("bulk_process", halves), ("process_many", lambda text: tuple(halves(text))),
])
def test_pipeline_processing_runs_without_the_interpreter_lock(member, make_argument):
    """Building the documents of long texts is native work of the pipeline's processing calls:
    while it runs, other Python threads keep running."""
    pipeline = _corvane.Pipeline("en", processors=None)
    argument = make_argument("a" * 20_000_000)
    call = getattr(pipeline, member)
    assert_runs_without_the_lock(lambda: call(argument))


# One package and bundle directory per processor (the lemmatizer has two packages).
FIXTURE_BUNDLES = {processor: (package, directory)
                   for processor, package, directory, _ in reversed(BUNDLES)}


@pytest.mark.parametrize("name", PROCESSOR_CLASSES)
def test_processors_load_from_bundles_and_through_the_model_index(model_dir, name):
    cls = getattr(_corvane, PROCESSOR_CLASSES[name])
    package, directory = FIXTURE_BUNDLES[name]
    bundle = model_dir / "1.14.0" / "en" / directory
    subset = {"lang_subset": ("en",)} if name == "langid" else {}
    loaders = [
        lambda: cls(model_path=bundle, verify_checksums=True, **subset),
        lambda: cls(str(bundle), **subset),
        lambda: _corvane.Pipeline("en", processors=[name], package={name: package},
                                  model_dir=model_dir, langid_lang_subset=["en"]).processors[0],
    ]
    for load in loaders:
        try:
            processor = load()
        except _corvane.ProcessorRequirementsError:
            continue  # loaded, then checked alone in its pipeline
        assert type(processor) is cls and processor.implemented
        assert processor.bundle_path.resolve() == bundle.resolve()
        if name == "langid":
            assert processor.lang_subset == ["en"]


@pytest.mark.parametrize("processors, package, error, message", [
    # The package "default" matches both lemmatizer bundles of the index.
    ("lemma", "default", _corvane.ModelBundleError,
     "package 'default' is ambiguous for converted processor 'lemma'"),
    ("pos", {"pos": "other"}, _corvane.ModelBundleError, "no converted bundle for en/pos/other"),
    (["bogus"], "default", ValueError, "unknown processor: 'bogus'"),
    (["Tokenize"], "default", ValueError, "unknown processor: 'Tokenize'"),
])
def test_pipelines_locate_their_bundles_through_the_model_index(model_dir, processors, package,
                                                                error, message):
    with pytest.raises(error) as caught:
        _corvane.Pipeline("en", processors=processors, package=package, model_dir=model_dir)
    assert type(caught.value) is error and str(caught.value) == message


def test_model_methods_of_processors_run_without_the_interpreter_lock(model_dir):
    _, directory = FIXTURE_BUNDLES["tokenize"]
    tokenize = _corvane.TokenizeProcessor(model_dir / "1.14.0" / "en" / directory)
    text = "word, " * 20_000
    assert_runs_without_the_lock(lambda: tokenize.predict_labels(text))


def test_lemmatize_runs_without_the_interpreter_lock(model_dir, one_torch_thread):
    # One intra-op thread: the model's recurrence over a long word steps through the pool once
    # per character, which a loaded machine slows down by orders of magnitude.
    _, directory = FIXTURE_BUNDLES["lemma"]
    lemma = _corvane.LemmaProcessor(model_dir / "1.14.0" / "en" / directory)
    assert_runs_without_the_lock(lambda: lemma.lemmatize("abcdefghij" * 5_000))


def test_segmentation_runs_without_the_interpreter_lock(model_dir, one_torch_thread):
    _, directory = FIXTURE_BUNDLES["morphseg"]
    path = model_dir / "1.14.0" / "en" / directory
    long_words = [("abcdefghij" * 3_000)[k:] for k in range(4)]
    plan = _corvane.MorphSegPlan(path)
    assert_runs_without_the_lock(lambda: plan.segment(long_words[0]))
    assert_runs_without_the_lock(lambda: plan.segment_many(long_words))
    processor = _corvane.MorphSegProcessor(path)
    assert_runs_without_the_lock(lambda: processor.segment(long_words[0]))
    assert_runs_without_the_lock(lambda: processor.segment_many(long_words))


def test_sentiment_classification_runs_without_the_interpreter_lock(model_dir, one_torch_thread):
    _, directory = FIXTURE_BUNDLES["sentiment"]
    sentiment = _corvane.SentimentProcessor(model_dir / "1.14.0" / "en" / directory)
    sentences = [["the", "film", "was", "not", "good"] * 4] * 10_000
    assert_runs_without_the_lock(lambda: sentiment.classify_many(sentences))
    assert_runs_without_the_lock(lambda: sentiment.classify(["good"] * 100_000))
