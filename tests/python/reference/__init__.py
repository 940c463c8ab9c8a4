"""Independent eager-PyTorch and plain-Python implementations of the models and text rules,
written from their documented computations and never from the native sources. Tests compare
the native code with them; benchmarks time them on the same inputs. The subword tokenizers
are compared with other libraries' tokenizers instead (subword_peers.py)."""
