"""One processor's annotations of the same sentences, computed in every arrangement a user can
give them: each sentence alone, all of them in one document, spread over shuffled documents of a
list, and that list again on four intra-op threads. A sentence's annotations must not depend on
the arrangement: wherever the eager reference's decisions are clear of float noise, every
arrangement gives the same annotations.

``make_document(sentences)`` builds one document of the given sentences and ``read(document)``
returns one annotation per sentence of a document (any comparable value).
"""

from __future__ import annotations

import random
from typing import Any, Callable, Sequence

import numpy as np
import torch

MakeDocument = Callable[[Sequence[Any]], Any]
Read = Callable[[Any], list]


def shuffled_documents(count: int, seed: int) -> list[list[int]]:
    """The sentence indices 0 .. count-1 shuffled and cut into documents of 0 to 6 sentences
    (empty ones among them), the documents themselves in shuffled order."""
    rng = random.Random(seed)
    order = list(range(count))
    rng.shuffle(order)
    documents, start = [], 0
    while start < len(order):
        size = rng.randint(0, 6)
        documents.append(order[start:start + size])
        start += size
    rng.shuffle(documents)
    return documents


def annotations_in_every_arrangement(processor, sentences: Sequence[Any],
                                     make_document: MakeDocument, read: Read,
                                     seed: int = 3) -> dict[str, list]:
    """Per arrangement, the annotation of every sentence, in the order of ``sentences``."""
    runs = {"alone": [read(processor.process(make_document([s])))[0] for s in sentences]}
    runs["one document"] = read(processor.process(make_document(sentences)))

    def in_lists() -> list:
        layout = shuffled_documents(len(sentences), seed)
        documents = processor.bulk_process(
            [make_document([sentences[i] for i in indices]) for indices in layout])
        result: list = [None] * len(sentences)
        for indices, document in zip(layout, documents):
            for i, annotation in zip(indices, read(document), strict=True):
                result[i] = annotation
        return result

    runs["shuffled lists"] = in_lists()
    threads = torch.get_num_threads()
    torch.set_num_threads(4)
    try:
        runs["shuffled lists, 4 threads"] = in_lists()
    finally:
        torch.set_num_threads(threads)
    return runs


def assert_same_where_clear(runs: dict[str, list], clear: Sequence[bool],
                            least_clear: float = 0.8) -> None:
    """Every arrangement gives every clear sentence the same annotation; most sentences must be
    clear for the comparison to mean anything."""
    assert sum(clear) >= least_clear * len(clear), (sum(clear), len(clear))
    first, *others = runs
    for name in others:
        assert len(runs[name]) == len(clear)
        differing = [i for i, ok in enumerate(clear) if ok and runs[name][i] != runs[first][i]]
        assert not differing, (name, differing[:5])


def assert_rows_alike_alone_and_batched(encode: Callable[[list], list], sentences: Sequence[Any],
                                        seed: int = 5) -> None:
    """``encode(sentences)`` gives one row matrix per sentence: each sentence's rows are the same,
    bit for bit, alone, among all the others in shuffled order and on four threads."""
    alone = [encode([sentence])[0] for sentence in sentences]
    order = list(range(len(sentences)))
    random.Random(seed).shuffle(order)
    batched = encode([sentences[i] for i in order])
    threads = torch.get_num_threads()
    torch.set_num_threads(4)
    try:
        on_four_threads = encode(list(sentences))
    finally:
        torch.set_num_threads(threads)
    for j, i in enumerate(order):
        assert np.array_equal(np.array(batched[j]), np.array(alone[i])), i
        assert np.array_equal(np.array(on_four_threads[i]), np.array(alone[i])), i
