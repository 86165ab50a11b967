"""Node.from_dict: trees built from their dictionary form, the values each key
takes, and the errors of a dict missing or misplacing one."""

import sys

import pytest

import vorlane
from vorlane import Node
from dict_cases import all_nodes, node_dict, tree_value
from tree_helpers import notes_of


class TestRoundTrip:
    def test_parsed_tree(self):
        root = vorlane.read_string(
            '<lib id="1" kind="x &amp; y"><book lang="en">A &lt; B</book><empty></empty><shelf>'
            '<book/><book n="2">t</book></shelf><c>  </c></lib>',
            "lib",
        )
        rebuilt = Node.from_dict(root.to_dict())
        assert tree_value(rebuilt) == tree_value(root)
        originals = {id(node) for node in all_nodes(root)}
        assert all(id(node) not in originals for node in all_nodes(rebuilt))
        assert type(rebuilt) is Node

    def test_constructed_tree_keeps_none_and_empty_text(self):
        leaf = Node("leaf", text="")
        root = Node("r", attrs={"a": "1", "b": ""}, children=[Node("x", children=[leaf]), Node("y")], text=None)
        rebuilt = Node.from_dict(root.to_dict())
        assert tree_value(rebuilt) == tree_value(root)
        assert rebuilt.text is None
        assert rebuilt.children[0].children[0].text == ""
        assert rebuilt.children[1].text is None

    def test_shared_child_becomes_two_nodes(self):
        shared = Node("s", text="t")
        rebuilt = Node.from_dict(Node("r", children=[shared, shared]).to_dict())
        first, second = rebuilt.children
        assert first is not second and first is not shared
        assert tree_value(first) == tree_value(second) == tree_value(shared)

    def test_result_shares_nothing_with_the_argument(self):
        value = node_dict("a", {"k": "v"}, [node_dict("b")], "t")
        node = Node.from_dict(value)
        value["name"] = "changed"
        value["attrs"]["k"] = "changed"
        value["children"].clear()
        assert tree_value(node) == ["a", {"k": "v"}, "t", [["b", {}, None, []]]]

    @pytest.mark.parametrize(
        "value",
        [
            pytest.param("plain ascii", id="ascii"),
            pytest.param("café ÿ", id="latin-1"),
            pytest.param("ünï€ ŋ " * 40, id="basic-plane"),
            pytest.param("a😀b" * 9, id="astral"),
            pytest.param("x" * 70000, id="long"),
        ],
    )
    def test_every_str_width_in_every_place(self, value):
        class Sub(str):
            pass

        for text in (value, Sub(value)):
            tree = {"name": text, "attrs": {text: text, "k": text[::-1]}, "children": [{"name": text, "attrs": {},
                    "children": [], "text": text}], "text": text}
            node = Node.from_dict(tree)
            assert tree_value(node) == [value, {value: value, "k": value[::-1]}, value, [[value, {}, value, []]]]
            assert vorlane.write_string(node) == vorlane.write_string(Node.from_dict(node.to_dict()))

    def test_argument_strs_gain_no_utf8_form(self):
        # The interpreter keeps a str's UTF-8 form alongside it once asked for it,
        # which sys.getsizeof counts: converting must not leave that behind.
        strings = ["nämë", "tëxt " * 50, "ключ", "значение", "😀"]
        sizes = [sys.getsizeof(string) for string in strings]
        name, text, key, value, child = strings
        Node.from_dict({"name": name, "attrs": {key: value}, "children": [{"name": child, "attrs": {},
                        "children": []}], "text": text})
        assert [sys.getsizeof(string) for string in strings] == sizes

    def test_kept_nodes_outlive_their_tree(self):
        tree = {"name": "r", "attrs": {"a": "ä" * 100}, "text": "top", "children": [
            {"name": "c", "attrs": {"k": "v" * 300}, "text": "ţext" * 50, "children": [
                {"name": "g", "attrs": {}, "children": [], "text": "leaf"}]}]}
        root = Node.from_dict(tree)
        child = root.children[0]
        grandchild = child.children[0]
        del root, tree
        assert tree_value(child) == ["c", {"k": "v" * 300}, "ţext" * 50, [["g", {}, "leaf", []]]]
        del child
        assert (grandchild.name, grandchild.text, grandchild.attrs) == ("g", "leaf", {})

    def test_dict_subclass_and_keyword(self):
        class Sub(dict):
            pass

        node = Node.from_dict(dict_=Sub(name="a", attrs=Sub(k="v"), children=[Sub(name="b", attrs={}, children=())]))
        assert tree_value(node) == ["a", {"k": "v"}, None, [["b", {}, None, []]]]


class TestAcceptedValues:
    @pytest.mark.parametrize(
        "extra, text",
        [
            ({}, None),
            ({"text": None}, None),
            ({"text": ""}, ""),
            ({"text": "x y"}, "x y"),
            ({"text": []}, None),
            ({"text": ()}, None),
            ({"text": {}}, None),
            ({"text": {"a": "b"}}, None),
            ({"text": [{"name": "ignored"}]}, None),
        ],
    )
    def test_text(self, extra, text):
        node = Node.from_dict({"name": "a", "attrs": {}, "children": [], **extra})
        assert node.text == text

    @pytest.mark.parametrize("name", ["", "with space", "<&>", "ünï€😀"])
    def test_any_string_is_a_name(self, name):
        assert Node.from_dict(node_dict(name)).name == name

    def test_children_tuple_keeps_order(self):
        node = Node.from_dict(node_dict(children=tuple(node_dict(str(i)) for i in range(5))))
        assert [child.name for child in node.children] == ["0", "1", "2", "3", "4"]

    def test_other_keys_ignored(self):
        node = Node.from_dict({**node_dict("a"), "extra": "x", "more": [node_dict("zz")], "none": None, "map": {}})
        assert tree_value(node) == ["a", {}, None, []]

    def test_custom_sequence_whose_len_raises(self):
        class Children:
            def __init__(self, items):
                self.items = items

            def __len__(self):
                raise RuntimeError("no length")

            def __getitem__(self, index):
                return self.items[index]

        node = Node.from_dict(node_dict(children=Children([node_dict("x"), node_dict("y")])))
        assert [child.name for child in node.children] == ["x", "y"]

    def test_custom_sequence_with_wrong_len(self):
        class Children:
            def __len__(self):
                return 10**9

            def __getitem__(self, index):
                if index < 2:
                    return node_dict(str(index))
                raise IndexError(index)

        node = Node.from_dict(node_dict(children=Children()))
        assert [child.name for child in node.children] == ["0", "1"]


class TestBuildingErrors:
    @pytest.mark.parametrize(
        "value, message",
        [
            ({}, "Invalid name"),
            ({"attrs": {}, "children": []}, "Invalid name"),
            (node_dict(None), "Invalid name"),
            (node_dict({}), "Invalid name"),
            (node_dict({"a": "b"}), "Invalid name"),
            (node_dict([]), "Invalid name"),
            ({"name": "a", "children": [{}]}, "Invalid attrs"),
            ({"name": "a", "attrs": [], "children": []}, "Invalid attrs"),
            ({"name": "a", "attrs": None, "children": []}, "Invalid attrs"),
            ({"name": "a", "attrs": "x", "children": []}, "Invalid attrs"),
            ({"name": "a", "attrs": {}}, "Invalid children"),
            ({"name": "a", "attrs": {}, "children": None}, "Invalid children"),
            ({"name": "a", "attrs": {}, "children": "x"}, "Invalid children"),
            ({"name": "a", "attrs": {}, "children": {"k": "v"}}, "Invalid children"),
            ({"name": "a", "attrs": {}, "children": {}}, "Invalid children"),
            (node_dict(children=[node_dict(), {"attrs": {}, "children": []}]), "Invalid name"),
            (node_dict(children=[node_dict(children=[{"name": "x", "children": []}])]), "Invalid attrs"),
            (node_dict(children=[node_dict(), {"name": "c", "attrs": {}}]), "Invalid children"),
        ],
    )
    def test_invalid(self, value, message):
        with pytest.raises(ValueError) as raised:
            Node.from_dict(value)
        assert type(raised.value) is ValueError
        assert str(raised.value) == message
        assert notes_of(raised.value) == []

    def test_type_error_anywhere_comes_before_missing_keys(self):
        value = {"children": [node_dict(text=5)]}
        with pytest.raises(TypeError):
            Node.from_dict(value)

    def test_failed_build_releases_everything(self):
        children = [node_dict(str(i), {"k": "v"}) for i in range(20)] + [{"name": "bad", "attrs": {}}]
        value = node_dict("r", children=children)
        counts = [sys.getrefcount(child) for child in children]
        name_counts = [sys.getrefcount(child["name"]) for child in children]
        for _ in range(5):
            with pytest.raises(ValueError, match="Invalid children"):
                Node.from_dict(value)
        assert [sys.getrefcount(child) for child in children] == counts
        assert [sys.getrefcount(child["name"]) for child in children] == name_counts
