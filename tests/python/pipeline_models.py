"""A model directory for the processor and pipeline tests: one bundle for every processor kind
under ``1.14.0/en``, listed in its ``index.json``.

The tokenizer's bundle is a real model (hand-set weights that split at spaces and punctuation), and
so are the language identifier's (hand-set weights that tell German and French from English by
their accented letters, langid_bundles.py), the lemmatizer's (small random models behind a short
dictionary, lemma_bundles.py), the multi-word-token expander's (a dictionary of contractions and a
small random sequence-to-sequence model, mwt_bundles.py), the tagger's (small random weights,
pos_bundles.py), the dependency parser's (small random weights, depparse_bundles.py), the entity recognizer's (small random weights, ner_bundles.py), the sentiment classifier's (small random weights with a BiLSTM,
sentiment_bundles.py), the constituency parser's (a small random model that reads XPOS tags,
constituency_bundles.py), the morphological segmenter's (a small random model,
morphseg_bundles.py) and the coreference resolver's (a small random model over a compiled
encoder package, whose compilation takes tens of seconds once per process, coref_bundles.py).
The other bundles carry no tensors; their assets hold only the configuration flags that decide
how a processor is set up (whether the lemmatizer takes part-of-speech tags). The lemmatizer
comes in two packages, "tagged" (its model takes part-of-speech tags) and "plain", so that the
package "default" is ambiguous for it.

Run as a script to write the directory: ``python pipeline_models.py <model_dir>``.
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

from bundle_writer import write_bundle, write_index
from constituency_bundles import write_pipeline_constituency_bundle
from coref_bundles import write_pipeline_coref_bundle
from depparse_bundles import write_pipeline_depparse_bundle
from langid_bundles import write_marker_langid_bundle
from lemma_bundles import write_pipeline_lemma_bundle
from morphseg_bundles import write_pipeline_morphseg_bundle
from mwt_bundles import write_pipeline_expander
from ner_bundles import write_ner_bundle
from pos_bundles import write_pipeline_pos_bundle
from sentiment_bundles import write_pipeline_sentiment_bundle
from tokenizer_bundles import write_rule_tokenizer_bundle

LANGUAGE = "en"

# (processor, package, bundle directory, configuration)
BUNDLES = [
    ("langid", "default", "langid", {}),
    ("tokenize", "default", "tokenize", {}),
    ("mwt", "default", "mwt", {}),
    ("pos", "default", "pos", {}),
    ("lemma", "tagged", "lemma_tagged", {"pos": True}),
    ("lemma", "plain", "lemma_plain", {"pos": False}),
    ("depparse", "default", "depparse", {}),
    ("ner", "default", "ner", {}),
    ("sentiment", "default", "sentiment", {}),
    ("constituency", "default", "constituency", {}),
    ("coref", "default", "coref", {"singletons": True, "use_zeros": False}),
    ("morphseg", "default", "morphseg", {}),
]


# Processors whose model is part of the engine: their bundles are real models.
REAL_MODELS = {"langid": write_marker_langid_bundle, "tokenize": write_rule_tokenizer_bundle,
               "mwt": write_pipeline_expander, "pos": write_pipeline_pos_bundle,
               "lemma": write_pipeline_lemma_bundle, "depparse": write_pipeline_depparse_bundle,
               "ner": write_ner_bundle, "sentiment": write_pipeline_sentiment_bundle,
               "constituency": write_pipeline_constituency_bundle,
               "morphseg": write_pipeline_morphseg_bundle,
               "coref": write_pipeline_coref_bundle}


def write_pipeline_models(model_dir: str | Path, mwt_endings: str = "") -> Path:
    """Writes the model directory afresh and returns the language directory. With
    ``mwt_endings``, the tokenizer marks the tokens that end in one of these letters as
    multi-word tokens, so that the expander has work."""
    model_dir = Path(model_dir)
    shutil.rmtree(model_dir, ignore_errors=True)
    language_dir = model_dir / "1.14.0" / LANGUAGE
    for processor, package, directory, config in BUNDLES:
        if processor in REAL_MODELS:
            options = {"mwt_endings": mwt_endings} if processor == "tokenize" else {}
            REAL_MODELS[processor](language_dir / directory, package=package, language=LANGUAGE,
                                   **options)
            continue
        write_bundle(language_dir / directory, processor=processor, package=package,
                     language=LANGUAGE, assets={"config": config})
    return write_index(model_dir, language=LANGUAGE,
                       bundles=[(processor, package, directory)
                                for processor, package, directory, _ in BUNDLES])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pipeline_models.py <model_dir>")
    write_pipeline_models(sys.argv[1])
