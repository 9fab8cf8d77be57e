"""The extension module itself: its functions, logging and failure classes."""

import logging

import pytest

import varnu._internal as internal


def test_functions_and_their_signatures():
    assert internal.log_info.__text_signature__ == "(s)"
    assert internal.render_py.__text_signature__ == "(**kwds)"


def test_failure_classes():
    assert internal.VarnuError.__bases__ == (BaseException,)
    assert issubclass(internal.VarnuRequestError, Exception)


def test_log_info_reaches_logging(caplog):
    with caplog.at_level(logging.INFO, logger="varnu_core.bindings.python"):
        internal.log_info("hello from the test")
    records = [r for r in caplog.records if r.name == "varnu_core.bindings.python"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(20, "hello from the test")]


def test_log_info_argument_errors():
    with pytest.raises(TypeError):
        internal.log_info(5)
    with pytest.raises(TypeError):
        internal.log_info()
    with pytest.raises(TypeError):
        internal.log_info("a", "b")
    internal.log_info(s="keyword form")


def test_render_py_refuses_positional_arguments():
    with pytest.raises(TypeError):
        internal.render_py(1)
