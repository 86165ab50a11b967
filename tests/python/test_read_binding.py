"""The arguments of read_string and read_file, their conversion and errors, and a
document a million levels deep."""

import os
import pathlib
import re

import pytest

import vorlane
from tree_helpers import notes_of, run_python


class TestBinding:
    @pytest.mark.parametrize(
        "function, args, kwargs, message",
        [
            pytest.param(
                vorlane.read_string, (), {},
                "read_string() missing 2 required positional arguments: 'xml_string' and 'root_tag'",
                id="read_string-none",
            ),
            pytest.param(
                vorlane.read_string, ("<r/>",), {},
                "read_string() missing 1 required positional argument: 'root_tag'",
                id="read_string-one",
            ),
            pytest.param(
                vorlane.read_string, (), {"root_tag": "r"},
                "read_string() missing 1 required positional argument: 'xml_string'",
                id="read_string-keyword-only-second",
            ),
            pytest.param(
                vorlane.read_string, ("<r/>", "r", "x"), {},
                "read_string() takes 2 positional arguments but 3 were given",
                id="read_string-three",
            ),
            pytest.param(
                vorlane.read_string, ("<r/>", "r"), {"xml_string": "<r/>"},
                "read_string() got multiple values for argument 'xml_string'",
                id="read_string-multiple",
            ),
            pytest.param(
                vorlane.read_string, ("<r/>",), {"root_tag": "r", "spacing": 1},
                "read_string() got an unexpected keyword argument 'spacing'",
                id="read_string-unexpected",
            ),
            pytest.param(
                vorlane.read_file, (), {},
                "read_file() missing 2 required positional arguments: 'file_path' and 'root_tag'",
                id="read_file-none",
            ),
            pytest.param(
                vorlane.read_file, ("x.xml",), {},
                "read_file() missing 1 required positional argument: 'root_tag'",
                id="read_file-one",
            ),
            pytest.param(
                vorlane.read_file, ("x.xml", "r", "z"), {},
                "read_file() takes 2 positional arguments but 3 were given",
                id="read_file-three",
            ),
            pytest.param(
                vorlane.read_file, ("x.xml",), {"file_path": "y.xml"},
                "read_file() got multiple values for argument 'file_path'",
                id="read_file-multiple",
            ),
            pytest.param(
                vorlane.read_file, ("x.xml", "r"), {"path": "y"},
                "read_file() got an unexpected keyword argument 'path'",
                id="read_file-unexpected",
            ),
        ],
    )
    def test_binding_errors(self, function, args, kwargs, message):
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$") as raised:
            function(*args, **kwargs)
        assert notes_of(raised.value) == []

    @pytest.mark.parametrize(
        "function, args, message, parameter",
        [
            pytest.param(vorlane.read_string, (1, "r"), "'int' object is not an instance of 'str'", "xml_string",
                         id="read_string-int"),
            pytest.param(vorlane.read_string, (b"<r/>", "r"), "'bytes' object is not an instance of 'str'",
                         "xml_string", id="read_string-bytes"),
            pytest.param(vorlane.read_string, (None, "r"), "'None' is not an instance of 'str'", "xml_string",
                         id="read_string-none"),
            pytest.param(vorlane.read_string, ("<r/>", 5), "'int' object is not an instance of 'str'", "root_tag",
                         id="read_string-root-int"),
            pytest.param(vorlane.read_string, ("<r/>", None), "'None' is not an instance of 'str'", "root_tag",
                         id="read_string-root-none"),
            pytest.param(vorlane.read_file, (pathlib.Path("x.xml"), "r"),
                         f"'{type(pathlib.Path()).__name__}' object is not an instance of 'str'", "file_path",
                         id="read_file-path-object"),
            pytest.param(vorlane.read_file, (b"x.xml", "r"), "'bytes' object is not an instance of 'str'",
                         "file_path", id="read_file-bytes"),
            pytest.param(vorlane.read_file, ("x.xml", ["r"]), "'list' object is not an instance of 'str'",
                         "root_tag", id="read_file-root-list"),
        ],
    )
    def test_conversion_errors(self, function, args, message, parameter):
        # pytest matches against the message followed by the notes, so the end of
        # the message is checked through args.
        with pytest.raises(TypeError, match=f"^{re.escape(message)}") as raised:
            function(*args)
        assert raised.value.args == (message,)
        assert notes_of(raised.value) == [f"while processing '{parameter}'"]

    def test_unencodable_xml_string(self):
        with pytest.raises(UnicodeEncodeError) as raised:
            vorlane.read_string("<r>\ud800</r>", "r")
        assert notes_of(raised.value) == []

    @pytest.mark.parametrize("function", [vorlane.read_string, vorlane.read_file])
    def test_unencodable_root_tag(self, function):
        with pytest.raises(UnicodeEncodeError) as raised:
            function("<r/>", "\udc80")
        assert notes_of(raised.value) == ["while processing 'root_tag'"]

    def test_unencodable_file_path(self):
        with pytest.raises(UnicodeEncodeError) as raised:
            vorlane.read_file("\udc80.xml", "r")
        assert notes_of(raised.value) == ["while processing 'file_path'"]


DEEP_READ_SCRIPT = r"""
import sys
import vorlane
from tree_helpers import chain_depth

depth = 1_000_000
document = "".join(["<a>" * depth, "x", "</a>" * depth])
before = sys.getrefcount(document)
node = vorlane.read_string(document, "a")
assert chain_depth(node, "a") == (depth, "x")
del node
assert sys.getrefcount(document) == before

for bad, message in [
    ("<a>" * depth, "unexpected end of document: <a> is never closed"),
    ("<a>" * depth + "</b>", f"malformed XML at byte {3 * depth}: expected </a>, found </b>"),
]:
    try:
        vorlane.read_string(bad, "a")
    except ValueError as error:
        assert str(error) == message, str(error)
    else:
        raise AssertionError("no error")
print("ok")
"""


@pytest.mark.slow
def test_million_levels_deep_read_and_released():
    completed = run_python(
        f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r})\n" + DEEP_READ_SCRIPT
    )
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.strip() == "ok"
