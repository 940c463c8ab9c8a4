"""The child process of the interruption tests: it runs one long native call that the test
interrupts with SIGINT, then checks that the object it called still gives the results of a fresh
one.

    python interrupted_calls.py <model dir> <call> <handler>

``call`` names a row of CALLS; ``handler`` is "default" (Python's own SIGINT handler, which
raises KeyboardInterrupt), "raise" (a handler that raises ``OwnStop``) or "record" (a handler
that only notes the time it ran). The child first times the call on a small input, doubling it
until it takes a tenth of a second, and sizes the long input to take about ``--seconds`` seconds
(default 4), so the call outlasts the test's signal on any machine. It reports one JSON object
per line on stdout:

    {"event": "started", "expected_seconds": ...}  just before the long call
    {"event": "stopped", "type": ..., "message": ..., "call_seconds": ...}  the call raised
    {"event": "completed", "call_seconds": ..., "handler_seconds": [...]}  it returned; when
        the "record" handler ran, counted from the start of the call
    {"event": "rerun", "same": ...}  the small input through the same object and a fresh one
"""

from __future__ import annotations

import argparse
import json
import signal
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import _corvane

TEXT = "The city of Paris was new and quiet. John visited London in March. "
WORDS = ["city", "paris", "visited", "london", "march", "quietly", "walked", "dinner", "zebra"]


def language_dir(model_dir: str) -> Path:
    return Path(model_dir) / "1.14.0" / "en"


def default_pipeline(model_dir: str) -> _corvane.Pipeline:
    return _corvane.Pipeline("en", processors="tokenize,mwt,pos,lemma,depparse",
                             package={"lemma": "tagged"}, model_dir=model_dir)


def processor(name: str, class_name: str) -> Callable[[str], Any]:
    return lambda model_dir: getattr(_corvane, class_name)(language_dir(model_dir) / name)


def prepared(processors: str) -> Callable[[str, int], list]:
    """n documents annotated by the processors a model reads its input from: handles of a few
    documents, each given many times (preparing n of them would cost as much as the call)."""
    def documents_of(model_dir: str, n: int) -> list:
        pipeline = _corvane.Pipeline("en", processors=processors, model_dir=model_dir)
        few = pipeline.bulk_process([TEXT * 3] * min(n, 16))
        return [few[i % len(few)] for i in range(n)]
    return documents_of


def documents(result: Any) -> Any:
    return [d.to_dict() for d in result] if isinstance(result, list) else result.to_dict()


@dataclass(frozen=True)
class Call:
    make: Callable[[str], Any]  # the object to call, from the model directory
    input: Callable[[str, int], Any]  # an input of size n, from the model directory
    run: Callable[[Any, Any], Any]
    comparable: Callable[[Any], Any] = lambda result: result


CALLS = {
    "bulk_process": Call(default_pipeline, lambda _, n: [TEXT * 3] * n,
                         lambda pipeline, texts: pipeline.bulk_process(texts), documents),
    # One long document: sentences are the batches of the tagger and the parser.
    "one_document": Call(default_pipeline, lambda _, n: TEXT * n,
                         lambda pipeline, text: pipeline(text), documents),
    # Processors whose batched path retries a failed batch one sentence at a time.
    "entities": Call(processor("ner", "NERProcessor"), prepared("tokenize"),
                     lambda ner, docs: ner.bulk_process(docs), documents),
    "constituency": Call(processor("constituency", "ConstituencyProcessor"),
                         prepared("tokenize,pos"),
                         lambda parser, docs: parser.bulk_process(docs), documents),
    "classify_many": Call(processor("sentiment", "SentimentProcessor"),
                          lambda _, n: [TEXT.split()] * n,
                          lambda sentiment, sentences: sentiment.classify_many(sentences,
                                                                               batch_size=64)),
    "segment_many": Call(processor("morphseg", "MorphSegProcessor"),
                         # Distinct words: the segmenter runs each distinct word once.
                         lambda _, n: [WORDS[i % len(WORDS)] + str(i) for i in range(n)],
                         lambda segmenter, words: segmenter.segment_many(words)),
}


class OwnStop(Exception):
    pass


def report(**fields: Any) -> None:
    print(json.dumps(fields), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("model_dir")
    parser.add_argument("call", choices=sorted(CALLS))
    parser.add_argument("handler", choices=["default", "raise", "record"])
    parser.add_argument("--seconds", type=float, default=4.0)
    args = parser.parse_args()
    call = CALLS[args.call]
    target = call.make(args.model_dir)

    size = 4
    while True:
        small = call.input(args.model_dir, size)
        start = time.perf_counter()
        call.run(target, small)
        took = time.perf_counter() - start
        if took >= 0.1:
            break
        size *= 2
    long_input = call.input(args.model_dir, int(size * args.seconds / took))

    handled: list[float] = []
    # A shell that starts a job in the background without job control makes it ignore SIGINT,
    # and Python then keeps it ignored: the child asks for the interpreter's own handler, so that
    # "default" means KeyboardInterrupt however the tests were started.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if args.handler == "raise":
        def raise_own(signum, frame):
            raise OwnStop("stop requested")
        signal.signal(signal.SIGINT, raise_own)
    elif args.handler == "record":
        signal.signal(signal.SIGINT, lambda signum, frame: handled.append(time.perf_counter()))

    report(event="started", expected_seconds=args.seconds)
    start = time.perf_counter()
    try:
        call.run(target, long_input)
    except BaseException as error:  # noqa: BLE001 - the test judges what arrived
        report(event="stopped", type=type(error).__name__, message=str(error),
               call_seconds=time.perf_counter() - start)
    else:
        report(event="completed", call_seconds=time.perf_counter() - start,
               handler_seconds=[moment - start for moment in handled])
    signal.signal(signal.SIGINT, signal.default_int_handler)

    again = call.comparable(call.run(target, small))
    fresh = call.comparable(call.run(call.make(args.model_dir), small))
    report(event="rerun", same=again == fresh)


if __name__ == "__main__":
    sys.exit(main())
