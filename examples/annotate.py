"""The main job: annotate a sample text and print it as CoNLL-U.

The engine is still being assembled; for now this shows what the native module offers.
"""

import _corvane


def main() -> None:
    print(f"# {_corvane.__doc__} version {_corvane.native_version()}")


if __name__ == "__main__":
    main()
