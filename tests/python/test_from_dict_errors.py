"""Node.from_dict's errors for values no variant takes, exceptions that end the
conversion whole, and dicts changed while they are read."""

import pytest

from vorlane import Node
from dict_cases import (
    HEADER,
    SURROGATE_ERROR,
    dict_value_error,
    enum_error,
    list_error,
    mismatch,
    node_dict,
    scalar_error,
    variant_line,
)
from tree_helpers import notes_of


class TestExtractionErrors:
    def test_full_message_of_an_integer_name(self):
        with pytest.raises(TypeError) as raised:
            Node.from_dict(node_dict(5))
        assert str(raised.value) == (
            "failed to extract enum HashmapTypes ('String | Vec | NullableString | Map')\n"
            "- variant String (String): TypeError: failed to extract field HashmapTypes::String.0, "
            "caused by TypeError: 'int' object is not an instance of 'str'\n"
            "- variant Vec (Vec): TypeError: failed to extract field HashmapTypes::Vec.0, "
            "caused by TypeError: 'int' object is not an instance of 'Sequence'\n"
            "- variant NullableString (NullableString): TypeError: failed to extract field "
            "HashmapTypes::NullableString.0, caused by TypeError: 'int' object is not an instance of 'str'\n"
            "- variant Map (Map): TypeError: failed to extract field HashmapTypes::Map.0, "
            "caused by TypeError: 'int' object is not an instance of 'dict'"
        )
        assert notes_of(raised.value) == ["while processing 'dict_'"]

    @pytest.mark.parametrize(
        "value, message",
        [
            (node_dict(text=5), scalar_error("int")),
            (node_dict(text=1.5), scalar_error("float")),
            ({**node_dict(), "extra": 5}, scalar_error("int")),
            (node_dict(attrs={"k": None}), dict_value_error(mismatch("None", "str"))),
            (node_dict(attrs={"k": 1}), dict_value_error(mismatch("int", "str"))),
            (node_dict(attrs={1: "v"}), dict_value_error(mismatch("int", "str"))),
            (node_dict(attrs={"k": "\ud800"}), dict_value_error(SURROGATE_ERROR)),
            (
                node_dict(name="\ud800"),
                enum_error(SURROGATE_ERROR, "TypeError: Can't extract `str` to `Vec`", SURROGATE_ERROR,
                           mismatch("str", "dict")),
            ),
            (node_dict(children=[1]), list_error(mismatch("int", "dict"))),
            (node_dict(children=[None]), list_error(mismatch("None", "dict"))),
            (node_dict(children=[[]]), list_error(mismatch("list", "dict"))),
            (node_dict(children=[{1: "a"}]), list_error(mismatch("int", "str"))),
            (node_dict(children=[node_dict(), node_dict(text=5)]), list_error("TypeError: " + scalar_error("int"))),
            (
                node_dict(children=[node_dict(children=[node_dict(attrs={"k": None})])]),
                list_error("TypeError: " + list_error("TypeError: " + dict_value_error(mismatch("None", "str")))),
            ),
        ],
    )
    def test_enum_error(self, value, message):
        with pytest.raises(TypeError) as raised:
            Node.from_dict(value)
        assert type(raised.value) is TypeError
        assert str(raised.value) == message
        assert raised.value.__cause__ is None
        assert notes_of(raised.value) == ["while processing 'dict_'"]

    @pytest.mark.parametrize(
        "value, message",
        [
            ([], "'list' object is not an instance of 'dict'"),
            (None, "'None' is not an instance of 'dict'"),
            ("name", "'str' object is not an instance of 'dict'"),
            ({1: "a"}, "'int' object is not an instance of 'str'"),
            ({None: "a", "name": "b"}, "'None' is not an instance of 'str'"),
        ],
    )
    def test_plain_type_error(self, value, message):
        with pytest.raises(TypeError) as raised:
            Node.from_dict(value)
        assert str(raised.value) == message
        assert notes_of(raised.value) == ["while processing 'dict_'"]

    def test_lone_surrogate_key_at_top(self):
        with pytest.raises(UnicodeEncodeError) as raised:
            Node.from_dict({"\ud800": "x"})
        assert notes_of(raised.value) == ["while processing 'dict_'"]

    def test_iteration_error_with_its_cause_chain(self):
        class Failing:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                return node_dict()

            def __iter__(self):
                try:
                    raise KeyError("inner")
                except KeyError as error:
                    raise ValueError("boom") from error

        with pytest.raises(TypeError) as raised:
            Node.from_dict(node_dict(children=Failing()))
        assert str(raised.value) == enum_error(
            mismatch("Failing", "str"),
            "ValueError: boom, caused by KeyError: 'inner'",
            mismatch("Failing", "str"),
            mismatch("Failing", "dict"),
        )

    def test_error_from_next(self):
        def items():
            yield node_dict("a")
            raise RuntimeError("stopped")

        class Lazy:
            def __len__(self):
                return 2

            def __getitem__(self, index):
                raise AssertionError("not used")

            def __iter__(self):
                return items()

        with pytest.raises(TypeError) as raised:
            Node.from_dict(node_dict(children=Lazy()))
        assert variant_line("Vec", "RuntimeError: stopped") in str(raised.value)

    def test_deep_error_message_is_linear(self):
        depth = 20_000
        value = node_dict("leaf", text=5)
        for _ in range(depth):
            value = node_dict("n", children=[value])
        with pytest.raises(TypeError) as raised:
            Node.from_dict(value)
        message = str(raised.value)
        assert message.count(HEADER) == depth + 1
        assert message.startswith(HEADER + variant_line("String", mismatch("list", "str")))
        assert message.endswith(variant_line("Map", mismatch("list", "dict")))
        inner = scalar_error("int")
        assert ("TypeError: " + inner) in message


# Exceptions that say nothing about the value being converted: they end the
# conversion and reach the caller as they were raised, never inside the enum error.
PROCESS_EXCEPTIONS = [MemoryError, KeyboardInterrupt, SystemExit, RecursionError, GeneratorExit]


class Raising:
    """A sequence whose method `where` ("__len__", "__iter__" or "__next__") raises
    `error`; otherwise it holds one node dict."""

    def __init__(self, where, error):
        self.where, self.error, self.given = where, error, False

    def __len__(self):
        if self.where == "__len__":
            raise self.error
        return 1

    def __getitem__(self, index):
        raise AssertionError("not used")

    def __iter__(self):
        if self.where == "__iter__":
            raise self.error
        return self

    def __next__(self):
        if self.where == "__next__":
            raise self.error
        if self.given:
            raise StopIteration
        self.given = True
        return node_dict("leaf")


class TestProcessExceptions:
    @pytest.mark.parametrize("exception", PROCESS_EXCEPTIONS)
    @pytest.mark.parametrize("where", ["__len__", "__iter__", "__next__"])
    @pytest.mark.parametrize("nested", [False, True], ids=["top", "nested"])
    def test_raised_by_a_sequence_passes_through(self, exception, where, nested):
        error = exception("stop")
        value = node_dict(children=Raising(where, error))
        if nested:
            value = node_dict(children=[node_dict(), value])
        with pytest.raises(exception) as raised:
            Node.from_dict(value)
        assert raised.value is error
        assert notes_of(error) == []

    @pytest.mark.parametrize("exception", PROCESS_EXCEPTIONS)
    def test_raised_while_the_enum_error_is_written(self, exception):
        error = exception("stop")

        class Unprintable(ValueError):
            def __str__(self):
                raise error

        with pytest.raises(exception) as raised:
            Node.from_dict(node_dict(children=Raising("__iter__", Unprintable())))
        assert raised.value is error

    def test_other_exceptions_of_a_sequence_stay_in_the_enum_error(self):
        with pytest.raises(TypeError) as raised:
            Node.from_dict(node_dict(children=Raising("__iter__", LookupError("gone"))))
        assert variant_line("Vec", "LookupError: gone") in str(raised.value)
        node = Node.from_dict(node_dict(children=Raising("__len__", LookupError("gone"))))
        assert [child.name for child in node.children] == ["leaf"]


def grow(value):
    value["added"] = "x"


def swap_keys(value):
    del value["name"]
    value["zzz"] = "x"


def drop_attrs(value):
    value.pop("attrs")


# A dict that a children sequence changes while the conversion iterates it: the
# root's own dict (grown or its keys swapped) or a child's (shrunk).
@pytest.mark.parametrize(
    "change, in_child, message",
    [
        (grow, False, "dictionary changed size during iteration"),
        (swap_keys, False, "dictionary keys changed during iteration"),
        (drop_attrs, True, "dictionary changed size during iteration"),
    ],
)
def test_dict_changed_during_conversion(change, in_child, message):
    value = {"name": "c" if in_child else "a", "attrs": {}}

    class Changing:
        def __len__(self):
            return 0

        def __getitem__(self, index):
            raise IndexError(index)

        def __iter__(self):
            change(value)
            return iter(())

    value["children"] = Changing()
    with pytest.raises(BaseException) as raised:
        Node.from_dict(node_dict(children=[value]) if in_child else value)
    assert type(raised.value).__qualname__ == "PanicException"
    assert not isinstance(raised.value, Exception)
    assert str(raised.value) == message
