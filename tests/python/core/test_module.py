import pytest

import _corvane


def test_module_attributes():
    assert _corvane.__doc__ == "Native components of Corvane."
    assert _corvane.__version__ == "0.1.0"
    assert _corvane.free_threaded_build is False
    version = _corvane.native_version()
    assert version == "0.1.0" and type(version) is str
    assert version is not _corvane.native_version()  # a new str on every call


EXCEPTIONS = [
    "ProcessorNotImplementedError", "ProcessorRequirementsError", "ModelBundleError",
    "TokenizerModelError", "Seq2SeqModelError", "MWTModelError", "POSModelError",
    "LemmaModelError", "DepparseModelError", "NERModelError", "SentimentModelError",
    "ConstituencyModelError", "CorefModelError", "CharLMModelError", "LangIDModelError",
    "MorphSegModelError", "WordPieceError", "SubwordError", "TransformerError",
]
DOCUMENT_CLASSES = [
    "CorefMention", "CorefChain", "CorefAttachment", "ConstituencyTree",
    "Document", "Sentence", "Token", "Word", "Span",
    "_SentenceIterator", "SentenceSequence", "_TokenIterator", "TokenSequence",
    "_WordIterator", "WordSequence", "_SpanIterator", "SpanSequence",
    "_TreeIterator", "TreeSequence",
]
PROCESSOR_CLASSES = [
    "Processor", "LangIDProcessor", "TokenizeProcessor", "MWTProcessor", "POSProcessor",
    "LemmaProcessor", "DepparseProcessor", "NERProcessor", "SentimentProcessor",
    "ConstituencyProcessor", "CorefProcessor", "MorphSegProcessor", "Pipeline",
]


# The model classes, then the subword classes.
MODEL_CLASSES = [
    "TensorDescriptor", "ModelBundle", "CharLMPlan", "CorefPrediction", "CorefPlan", "MorphSegPlan",
    "WordPieceEncoding", "WordPieceTokenizer", "ByteBPETokenizer", "XLMRobertaTokenizer",
    "TransformerEncoder",
]


def test_attributes_are_created_in_order():
    every_name = list(vars(_corvane))
    assert every_name.index("__version__") == every_name.index("free_threaded_build") - 1
    names = [name for name in every_name if not name.startswith("__")]
    assert names == ["free_threaded_build", *EXCEPTIONS, *MODEL_CLASSES, *DOCUMENT_CLASSES,
                     *PROCESSOR_CLASSES, "processor_specs", "native_version"]
    for name in DOCUMENT_CLASSES + PROCESSOR_CLASSES:
        cls = getattr(_corvane, name)
        assert cls.__module__ == "_corvane" and cls.__name__ == name
    assert all(getattr(_corvane, name).__bases__ == (_corvane.Processor,)
               for name in PROCESSOR_CLASSES[1:-1])


def test_no_class_has_instance_dictionaries_weak_references_or_its_own_hash():
    """Every class of the module, present and future: instances carry no attribute dictionary,
    cannot be weakly referenced, and keep Python's identity hash even where __eq__ is defined."""
    classes = [value for value in vars(_corvane).values()
               if isinstance(value, type) and not issubclass(value, BaseException)]
    assert len(classes) >= len(DOCUMENT_CLASSES) + len(PROCESSOR_CLASSES)
    for cls in classes:
        assert (cls.__name__, cls.__dictoffset__, cls.__weakrefoffset__) == (cls.__name__, 0, 0)
        assert "__hash__" not in vars(cls) and cls.__hash__ is object.__hash__, cls.__name__


def test_instances_refuse_new_attributes_and_weak_references():
    import weakref

    doc = _corvane.Document.from_dict([[{"id": 1, "text": "a", "ner": "S-PER"}]])
    tree = _corvane.ConstituencyTree("S", [_corvane.ConstituencyTree("a")])
    mention = _corvane.CorefMention(0, 0, 1)
    chain = _corvane.CorefChain(0, [mention], "a")
    pipeline = _corvane.Pipeline("en")
    instances = [
        pipeline, pipeline.processors[0], _corvane.LangIDProcessor(), doc, doc.sentences,
        iter(doc.sentences), doc.sentences[0], doc.sentences[0].tokens[0], doc.iter_words(),
        doc.sentences[0].words[0], doc.ents[0], tree, tree.children, iter(tree.children), mention,
        chain, _corvane.CorefAttachment(chain, True, True, False),
    ]
    for instance in instances:
        with pytest.raises(AttributeError):
            instance.annotation = 1
        with pytest.raises(TypeError):
            weakref.ref(instance)
        assert hash(instance) == object.__hash__(instance)
