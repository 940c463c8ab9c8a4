"""Checks that the tests of several areas apply to what the engine produces: a sentence's
annotations in every arrangement of a batch (invariance.py) and the CoNLL-U rules
(conllu_rules.py)."""
