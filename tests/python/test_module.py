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


def test_attributes_are_created_in_order():
    names = [name for name in vars(_corvane) if not name.startswith("__")]
    assert names[:20] == ["free_threaded_build", *EXCEPTIONS]
    # The model and subword classes stand between the exceptions and the document classes.
    start = names.index("CorefMention")
    assert names[start:] == [*DOCUMENT_CLASSES, *PROCESSOR_CLASSES, "processor_specs",
                             "native_version"]
    for name in DOCUMENT_CLASSES + PROCESSOR_CLASSES:
        cls = getattr(_corvane, name)
        assert cls.__module__ == "_corvane" and cls.__name__ == name
    assert all(getattr(_corvane, name).__bases__ == (_corvane.Processor,)
               for name in PROCESSOR_CLASSES[1:-1])
