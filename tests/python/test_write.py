"""write_string and write_file: the layout of the output and escaping."""

import re

import pytest

import vorlane
from vorlane import Node
from write_cases import DECLARATION, catalog, catalog_text


class TestLayout:
    def test_catalog_defaults(self):
        expected = DECLARATION + catalog_text(4)
        assert vorlane.write_string(catalog()) == expected
        assert expected.count("\n") == 6
        assert not expected.endswith("\n")

    @pytest.mark.parametrize(
        "kwargs",
        [
            pytest.param({"indent": 4, "default_xml_def": True}, id="explicit"),
            pytest.param({"indent": None, "default_xml_def": None}, id="none"),
            pytest.param({"indent": 4}, id="indent-only"),
        ],
    )
    def test_catalog_defaults_spelled_out(self, kwargs):
        assert vorlane.write_string(catalog(), **kwargs) == DECLARATION + catalog_text(4)

    def test_catalog_indent_two_without_declaration(self):
        assert vorlane.write_string(catalog(), 2, False) == catalog_text(2)

    def test_catalog_indent_zero(self):
        assert vorlane.write_string(catalog(), indent=0, default_xml_def=False) == catalog_text(0)

    @pytest.mark.parametrize(
        "node, expected",
        [
            pytest.param(Node("a"), "<a/>", id="bare"),
            pytest.param(Node("a", children=[]), "<a/>", id="empty-children"),
            pytest.param(Node("a", {"k": "v"}), '<a k="v"/>', id="attrs-only"),
            pytest.param(Node("a", text=""), "<a></a>", id="empty-text"),
            pytest.param(Node("a", {"k": "v"}, text=""), '<a k="v"></a>', id="attrs-empty-text"),
            pytest.param(Node("a", text="t"), "<a>t</a>", id="text-only"),
            pytest.param(Node("a", text="x\n  y"), "<a>x\n  y</a>", id="text-line-break"),
            pytest.param(Node("a", text=" t "), "<a> t </a>", id="no-whitespace-added-or-trimmed"),
            pytest.param(Node("a", children=[Node("b")]), "<a>\n  <b/>\n</a>", id="one-child"),
            pytest.param(Node("a", children=[Node("b")], text=""), "<a><b/>\n</a>", id="empty-text-and-child"),
            pytest.param(
                Node("a", children=[Node("b"), Node("c", text="u")], text="t"),
                "<a>t<b/>\n  <c>u</c>\n</a>",
                id="text-and-children",
            ),
            pytest.param(
                Node("a", children=[Node("b", children=[Node("c")])]),
                "<a>\n  <b>\n    <c/>\n  </b>\n</a>",
                id="nested",
            ),
            pytest.param(
                Node("a", children=[Node("b", children=[Node("c")], text="t"), Node("d")]),
                "<a>\n  <b>t<c/>\n  </b>\n  <d/>\n</a>",
                id="inner-text-and-child",
            ),
            pytest.param(
                Node("a", children=[Node("b", text=""), Node("c", text="")]),
                "<a>\n  <b></b>\n  <c></c>\n</a>",
                id="empty-texts-in-children",
            ),
            pytest.param(Node("", text="x"), "<>x</>", id="empty-name"),
        ],
    )
    def test_layout(self, node, expected):
        assert vorlane.write_string(node, 2, False) == expected

    def test_indent_zero_breaks_lines_without_spaces(self):
        tree = Node("a", children=[Node("b", children=[Node("c", text="x")]), Node("d")])
        assert vorlane.write_string(tree, 0, False) == "<a>\n<b>\n<c>x</c>\n</b>\n<d/>\n</a>"

    @pytest.mark.parametrize("indent", [1, 3, 8, 17])
    def test_indent_width(self, indent):
        tree = Node("a", children=[Node("b", children=[Node("c")])])
        pad = " " * indent
        expected = f"<a>\n{pad}<b>\n{pad * 2}<c/>\n{pad}</b>\n</a>"
        assert vorlane.write_string(tree, indent, False) == expected

    def test_declaration_only_before_root(self):
        assert vorlane.write_string(Node("r")) == DECLARATION + "<r/>"
        assert vorlane.write_string(Node("r"), default_xml_def=False) == "<r/>"

    def test_shared_node_written_each_time(self):
        shared = Node("s", {"k": "v"}, [Node("t", text="x")])
        root = Node("r", children=[shared, Node("m"), shared])
        expected = '<r>\n  <s k="v">\n    <t>x</t>\n  </s>\n  <m/>\n  <s k="v">\n    <t>x</t>\n  </s>\n</r>'
        assert vorlane.write_string(root, 2, False) == expected

    def test_same_child_twice_in_one_parent(self):
        leaf = Node("leaf", text="1")
        assert vorlane.write_string(Node("r", children=(leaf, leaf)), 1, False) == (
            "<r>\n <leaf>1</leaf>\n <leaf>1</leaf>\n</r>"
        )

    def test_attributes_in_getter_order(self):
        node = Node("a", {f"k{index}": str(index) for index in range(40)})
        written = vorlane.write_string(node, default_xml_def=False)
        assert re.findall(r' (k\d+)="', written) == list(node.attrs)
        assert set(re.findall(r' (k\d+)="', written)) == {f"k{index}" for index in range(40)}

    def test_parsed_attributes_in_getter_order(self):
        attributes = " ".join(f"a{index}='{index}'" for index in range(40))
        root = vorlane.read_string(f"<r><c {attributes}/></r>", "r")
        child = root.children[0]
        written = vorlane.write_string(root, default_xml_def=False)
        assert re.findall(r' (a\d+)="', written) == list(child.attrs)


# Each special character: (character, in a text, in an attribute value).
ESCAPES = [
    pytest.param("&", "&amp;", "&amp;", id="ampersand"),
    pytest.param("<", "&lt;", "&lt;", id="less-than"),
    pytest.param(">", "&gt;", "&gt;", id="greater-than"),
    pytest.param('"', "&quot;", "&quot;", id="quotation-mark"),
    pytest.param("'", "&apos;", "&apos;", id="apostrophe"),
    pytest.param("\t", "\t", "&#9;", id="tab"),
    pytest.param("\r", "\r", "&#13;", id="carriage-return"),
    pytest.param("\n", "\n", "&#10;", id="line-feed"),
    pytest.param("\x01", "\x01", "\x01", id="other-control"),
    pytest.param("\x00", "\x00", "\x00", id="nul"),
    pytest.param("]]>", "]]&gt;", "]]&gt;", id="cdata-end"),
    pytest.param("\u00e9", "\u00e9", "\u00e9", id="e-acute"),
    pytest.param("\u65e5", "\u65e5", "\u65e5", id="cjk"),
    pytest.param("\U0001f600", "\U0001f600", "\U0001f600", id="emoji"),
    pytest.param("\u2028", "\u2028", "\u2028", id="line-separator"),
]


class TestEscaping:
    @pytest.mark.parametrize("character, in_text, in_attribute", ESCAPES)
    def test_text_mode(self, character, in_text, in_attribute):
        node = Node("a", text=f"x{character}y{character}")
        assert vorlane.write_string(node, default_xml_def=False) == f"<a>x{in_text}y{in_text}</a>"

    @pytest.mark.parametrize("character, in_text, in_attribute", ESCAPES)
    def test_attribute_mode(self, character, in_text, in_attribute):
        node = Node("a", {"k": f"{character}x{character}"})
        assert vorlane.write_string(node, default_xml_def=False) == f'<a k="{in_attribute}x{in_attribute}"/>'

    def test_mixed_runs(self):
        text = "Tom & Jerry's <b>\"fun\"</b>\tend"
        expected = "Tom &amp; Jerry&apos;s &lt;b&gt;&quot;fun&quot;&lt;/b&gt;\tend"
        assert vorlane.write_string(Node("a", text=text), default_xml_def=False) == f"<a>{expected}</a>"

    def test_names_and_keys_unescaped(self):
        node = Node('a<b c"', {'k<" &': "v"}, text="t")
        assert vorlane.write_string(node, default_xml_def=False) == '<a<b c" k<" &="v">t</a<b c">'

    def test_non_ascii_unchanged(self):
        node = Node("\u65e5\u672c", {"\u043a\u043b\u044e\u0447": "\u00e9\u00e8"}, text="\U0001f600 \u00fc")
        expected = "<\u65e5\u672c \u043a\u043b\u044e\u0447=\"\u00e9\u00e8\">\U0001f600 \u00fc</\u65e5\u672c>"
        assert vorlane.write_string(node, default_xml_def=False) == expected
