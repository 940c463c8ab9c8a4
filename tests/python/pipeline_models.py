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

A directory may hold only some processors' bundles (the coreference resolver's compilation is
the bulk of the writing time), and its models may be made presentable for the example that
prints them: the tagger then never shows a special vocabulary unit as a tag or a feature, and the
parser gives "root" only to the word under the root.
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path
from typing import Iterable, Optional

from bundle_writer import write_bundle, write_index
from constituency_bundles import write_pipeline_constituency_bundle
from coref_bundles import write_pipeline_coref_bundle
from depparse_bundles import (pipeline_depparse_model, root_only_under_the_root,
                              write_pipeline_depparse_bundle)
from langid_bundles import write_marker_langid_bundle
from lemma_bundles import write_pipeline_lemma_bundle
from morphseg_bundles import write_pipeline_morphseg_bundle
from mwt_bundles import write_pipeline_expander
from ner_bundles import write_ner_bundle
from pos_bundles import never_special, pipeline_pos_model, write_pipeline_pos_bundle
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


# The presentable variants: (the pipeline model, the change that makes it presentable).
PRESENTABLE = {"pos": (pipeline_pos_model, never_special),
               "depparse": (pipeline_depparse_model, root_only_under_the_root)}


def write_pipeline_models(model_dir: str | Path, processors: Optional[Iterable[str]] = None,
                          *, presentable: bool = False, mwt_endings: str = "") -> Path:
    """Writes the model directory afresh, with the bundles of ``processors`` (all when None),
    and returns the language directory. With ``mwt_endings``, the tokenizer marks the tokens
    that end in one of these letters as multi-word tokens, so that the expander has work."""
    model_dir = Path(model_dir)
    shutil.rmtree(model_dir, ignore_errors=True)
    language_dir = model_dir / "1.14.0" / LANGUAGE
    wanted = [bundle for bundle in BUNDLES if processors is None or bundle[0] in set(processors)]
    for processor, package, directory, config in wanted:
        if presentable and processor in PRESENTABLE:
            model, make_presentable = PRESENTABLE[processor]
            content = model()
            make_presentable(content)
            content.write(language_dir / directory, package=package, language=LANGUAGE)
            continue
        if processor in REAL_MODELS:
            options = {"mwt_endings": mwt_endings} if processor == "tokenize" else {}
            REAL_MODELS[processor](language_dir / directory, package=package, language=LANGUAGE,
                                   **options)
            continue
        write_bundle(language_dir / directory, processor=processor, package=package,
                     language=LANGUAGE, assets={"config": config})
    return write_index(model_dir, language=LANGUAGE,
                       bundles=[(processor, package, directory)
                                for processor, package, directory, _ in wanted])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: pipeline_models.py <model_dir>")
    write_pipeline_models(sys.argv[1])
