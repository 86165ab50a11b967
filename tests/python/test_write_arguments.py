"""The arguments of write_string and write_file: their conversion and errors, the
same through both functions."""

import os
import re

import pytest

import vorlane
from vorlane import Node
from tree_helpers import notes_of
from write_cases import DECLARATION, catalog, catalog_text


@pytest.fixture(params=["string", "file"])
def writer(request, tmp_path):
    """write_string, or write_file into a fresh path read back as text: both take
    the same (node, indent, default_xml_def) arguments."""
    if request.param == "string":
        return vorlane.write_string

    def write_via_file(node, *args, **kwargs):
        path = tmp_path / "out.xml"
        assert vorlane.write_file(node, str(path), *args, **kwargs) is None
        return path.read_bytes().decode("utf-8")

    return write_via_file


class TestArguments:
    @pytest.mark.parametrize(
        "indent, same_as",
        [
            pytest.param(None, 4, id="none"),
            pytest.param(True, 1, id="true"),
            pytest.param(False, 0, id="false"),
        ],
    )
    def test_indent_values(self, writer, indent, same_as):
        tree = Node("a", children=[Node("b", children=[Node("c")])])
        assert writer(tree, indent) == vorlane.write_string(tree, same_as)

    def test_indent_with_index_method(self, writer):
        class Width:
            def __index__(self):
                return 6

        tree = Node("a", children=[Node("b")])
        assert writer(tree, Width(), False) == "<a>\n      <b/>\n</a>"

    @pytest.mark.parametrize(
        "node, expected",
        [
            pytest.param(Node("r"), "<r/>", id="bare"),
            pytest.param(Node("r", {"k": "v"}, text="x"), '<r k="v">x</r>', id="text"),
        ],
    )
    def test_largest_indent_on_flat_root(self, writer, node, expected):
        assert writer(node, 4294967295, False) == expected

    @pytest.mark.parametrize(
        "indent",
        [pytest.param(4294967296, id="2**32"), pytest.param(2**64, id="2**64"), pytest.param(2**200, id="2**200")],
    )
    def test_indent_too_large(self, writer, indent):
        message = "number too large to fit in target type"
        with pytest.raises(OverflowError, match=f"^{re.escape(message)}") as raised:
            writer(Node("r"), indent)
        assert raised.value.args == (message,)
        assert notes_of(raised.value) == ["while processing 'indent'"]

    @pytest.mark.parametrize("indent", [-1, -(2**70)])
    def test_indent_negative(self, writer, indent):
        with pytest.raises(OverflowError) as raised:
            writer(Node("r"), indent)
        assert notes_of(raised.value) == ["while processing 'indent'"]

    @pytest.mark.parametrize("indent", [1.5, 4.0, "4", b"4", [4]])
    def test_indent_not_integer(self, writer, indent):
        with pytest.raises(TypeError) as raised:
            writer(Node("r"), indent)
        assert notes_of(raised.value) == ["while processing 'indent'"]

    @pytest.mark.parametrize(
        "flag, with_declaration",
        [
            pytest.param(None, True, id="none"),
            pytest.param(True, True, id="true"),
            pytest.param(False, False, id="false"),
        ],
    )
    def test_declaration_flag(self, writer, flag, with_declaration):
        if with_declaration is None:
            with pytest.raises(TypeError) as raised:
                writer(Node("r"), None, flag)
            assert notes_of(raised.value) == ["while processing 'default_xml_def'"]
            return
        expected = (DECLARATION if with_declaration else "") + "<r/>"
        assert writer(Node("r"), default_xml_def=flag) == expected

    @pytest.mark.parametrize(
        "flag, type_name",
        [
            pytest.param(0, "int", id="zero"),
            pytest.param(1, "int", id="one"),
            pytest.param("yes", "str", id="str"),
            pytest.param(1.0, "float", id="float"),
        ],
    )
    def test_declaration_flag_refused(self, writer, flag, type_name):
        with pytest.raises(TypeError, match=f"^{re.escape(repr(type_name))} object is not an instance of ") as raised:
            writer(Node("r"), 4, flag)
        assert notes_of(raised.value) == ["while processing 'default_xml_def'"]

    @pytest.mark.parametrize(
        "make_indent, same_as",
        [
            pytest.param(lambda numpy: numpy.int64(3), 3, id="int64"),
            pytest.param(lambda numpy: numpy.uint8(5), 5, id="uint8"),
        ],
    )
    def test_numpy_indent_values(self, writer, make_indent, same_as):
        indent = make_indent(pytest.importorskip("numpy"))
        tree = Node("a", children=[Node("b", children=[Node("c")])])
        assert writer(tree, indent) == vorlane.write_string(tree, same_as)

    @pytest.mark.parametrize(
        "make_indent, error",
        [
            pytest.param(lambda numpy: numpy.int64(-2), OverflowError, id="int64-negative"),
            pytest.param(lambda numpy: numpy.float64(2.0), TypeError, id="float64"),
        ],
    )
    def test_numpy_indent_refused(self, writer, make_indent, error):
        indent = make_indent(pytest.importorskip("numpy"))
        with pytest.raises(error) as raised:
            writer(Node("r"), indent)
        assert notes_of(raised.value) == ["while processing 'indent'"]

    @pytest.mark.parametrize(
        "make_flag, with_declaration",
        [
            pytest.param(lambda numpy: numpy.bool_(True), True, id="true"),
            pytest.param(lambda numpy: numpy.bool_(False), False, id="false"),
            pytest.param(lambda numpy: numpy.True_, True, id="True_"),
            pytest.param(lambda numpy: numpy.float64(2.0) < 1, False, id="comparison"),
        ],
    )
    def test_numpy_declaration_flag(self, writer, make_flag, with_declaration):
        flag = make_flag(pytest.importorskip("numpy"))
        expected = (DECLARATION if with_declaration else "") + "<r/>"
        assert writer(Node("r"), default_xml_def=flag) == expected

    @pytest.mark.parametrize(
        "make_flag, type_name",
        [
            pytest.param(lambda numpy: numpy.int64(1), "int64", id="int64"),
            pytest.param(lambda numpy: numpy.array([1, 2]) > 1, "ndarray", id="array"),
        ],
    )
    def test_numpy_declaration_flag_refused(self, writer, make_flag, type_name):
        flag = make_flag(pytest.importorskip("numpy"))
        with pytest.raises(TypeError, match=f"^{re.escape(repr(type_name))} object is not an instance of ") as raised:
            writer(Node("r"), 4, flag)
        assert notes_of(raised.value) == ["while processing 'default_xml_def'"]

    def test_numpy_lookalike_without_truth_value(self, writer):
        lookalike = type("bool_", (), {"__module__": "numpy"})
        message = "object of type 'bool_' does not define a '__bool__' conversion"
        with pytest.raises(TypeError, match=f"^{re.escape(message)}") as raised:
            writer(Node("r"), 4, lookalike())
        assert raised.value.args == (message,)
        assert notes_of(raised.value) == ["while processing 'default_xml_def'"]

    @pytest.mark.parametrize("truth", [True, False])
    def test_numpy_lookalike_truth_value_used(self, writer, truth):
        lookalike = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: truth})
        expected = (DECLARATION if truth else "") + "<r/>"
        assert writer(Node("r"), None, lookalike()) == expected

    def test_numpy_lookalike_truth_value_raises(self, writer):
        def fail(self):
            raise ZeroDivisionError("no truth here")

        lookalike = type("bool_", (), {"__module__": "numpy", "__bool__": fail})
        with pytest.raises(ZeroDivisionError, match="^no truth here") as raised:
            writer(Node("r"), None, lookalike())
        assert notes_of(raised.value) == ["while processing 'default_xml_def'"]

    @pytest.mark.parametrize(
        "node, message",
        [
            pytest.param({"name": "r"}, "'dict' object is not an instance of 'Node'", id="dict"),
            pytest.param("<r/>", "'str' object is not an instance of 'Node'", id="str"),
            pytest.param(7, "'int' object is not an instance of 'Node'", id="int"),
            pytest.param(None, "'None' is not an instance of 'Node'", id="none"),
        ],
    )
    def test_node_refused(self, writer, node, message):
        with pytest.raises(TypeError, match=f"^{re.escape(message)}") as raised:
            writer(node)
        assert raised.value.args == (message,)
        assert notes_of(raised.value) == ["while processing 'node'"]

    @pytest.mark.parametrize(
        "args, kwargs, parameter",
        [
            pytest.param((1,), {"indent": 1.5, "default_xml_def": 1}, "node", id="node-first"),
            pytest.param((Node("r"),), {"indent": -1, "default_xml_def": 1}, "indent", id="indent-before-flag"),
        ],
    )
    def test_conversion_order(self, writer, args, kwargs, parameter):
        with pytest.raises((TypeError, OverflowError)) as raised:
            writer(*args, **kwargs)
        assert notes_of(raised.value) == [f"while processing '{parameter}'"]

    def test_file_path_converted_before_indent(self, tmp_path):
        with pytest.raises(TypeError) as raised:
            vorlane.write_file(Node("r"), 5, indent=-1)
        assert notes_of(raised.value) == ["while processing 'file_path'"]

    @pytest.mark.parametrize(
        "path, message",
        [
            pytest.param(b"out.xml", "'bytes' object is not an instance of 'str'", id="bytes"),
            pytest.param(None, "'None' is not an instance of 'str'", id="none"),
        ],
    )
    def test_file_path_refused(self, path, message):
        with pytest.raises(TypeError, match=f"^{re.escape(message)}") as raised:
            vorlane.write_file(Node("r"), path)
        assert notes_of(raised.value) == ["while processing 'file_path'"]

    def test_file_path_object_refused(self, tmp_path):
        path = tmp_path / "out.xml"
        with pytest.raises(TypeError) as raised:
            vorlane.write_file(Node("r"), path)
        assert notes_of(raised.value) == ["while processing 'file_path'"]
        assert not path.exists()

    def test_file_path_unencodable(self, tmp_path):
        with pytest.raises(UnicodeEncodeError) as raised:
            vorlane.write_file(Node("r"), str(tmp_path) + "/\udc80.xml")
        assert notes_of(raised.value) == ["while processing 'file_path'"]
        assert os.listdir(tmp_path) == []

    @pytest.mark.parametrize(
        "function, args, kwargs, message",
        [
            pytest.param(vorlane.write_string, (), {},
                         "write_string() missing 1 required positional argument: 'node'", id="string-none"),
            pytest.param(vorlane.write_string, (Node("r"), 4, True, 1), {},
                         "write_string() takes from 1 to 3 positional arguments but 4 were given", id="string-four"),
            pytest.param(vorlane.write_string, (Node("r"),), {"spacing": 2},
                         "write_string() got an unexpected keyword argument 'spacing'", id="string-unexpected"),
            pytest.param(vorlane.write_string, (Node("r"), 2), {"indent": 2},
                         "write_string() got multiple values for argument 'indent'", id="string-multiple"),
            pytest.param(vorlane.write_string, (), {"indent": 2},
                         "write_string() missing 1 required positional argument: 'node'", id="string-keyword-only"),
            pytest.param(vorlane.write_file, (), {},
                         "write_file() missing 2 required positional arguments: 'node' and 'file_path'",
                         id="file-none"),
            pytest.param(vorlane.write_file, (Node("r"),), {},
                         "write_file() missing 1 required positional argument: 'file_path'", id="file-one"),
            pytest.param(vorlane.write_file, (Node("r"), "x", 4, True, 1), {},
                         "write_file() takes from 2 to 4 positional arguments but 5 were given", id="file-five"),
            pytest.param(vorlane.write_file, (Node("r"), "x"), {"node": Node("s")},
                         "write_file() got multiple values for argument 'node'", id="file-multiple"),
            pytest.param(vorlane.write_file, (Node("r"), "x"), {"path": "y"},
                         "write_file() got an unexpected keyword argument 'path'", id="file-unexpected"),
        ],
    )
    def test_binding_errors(self, function, args, kwargs, message, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$") as raised:
            function(*args, **kwargs)
        assert notes_of(raised.value) == []
        assert os.listdir(tmp_path) == []

    def test_keywords_only(self, tmp_path):
        path = tmp_path / "out.xml"
        tree = catalog()
        assert vorlane.write_file(default_xml_def=False, indent=2, file_path=str(path), node=tree) is None
        assert path.read_text(encoding="utf-8") == catalog_text(2)
        assert vorlane.write_string(default_xml_def=False, indent=2, node=tree) == catalog_text(2)
