import _corvane


def test_module_attributes():
    assert _corvane.__doc__ == "Native components of Corvane."
    assert _corvane.__version__ == "0.1.0"
    assert _corvane.free_threaded_build is False
    version = _corvane.native_version()
    assert version == "0.1.0" and type(version) is str
    assert version is not _corvane.native_version()  # a new str on every call
