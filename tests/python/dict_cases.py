"""What the from_dict tests share: the exact text of the extraction errors, node dicts
and the trees they make."""

HEADER = "failed to extract enum HashmapTypes ('String | Vec | NullableString | Map')"


def variant_line(variant, error):
    return (
        f"\n- variant {variant} ({variant}): TypeError: failed to extract field HashmapTypes::{variant}.0, "
        f"caused by {error}"
    )


def enum_error(string, vec, nullable_string, map_):
    """The enum error message; each argument is one variant's error as "Type: message"."""
    return (
        HEADER
        + variant_line("String", string)
        + variant_line("Vec", vec)
        + variant_line("NullableString", nullable_string)
        + variant_line("Map", map_)
    )


def mismatch(type_name, target):
    if type_name == "None":
        return f"TypeError: 'None' is not an instance of '{target}'"
    return f"TypeError: '{type_name}' object is not an instance of '{target}'"


def scalar_error(type_name):
    """The enum error of a value that is neither str, sequence, None nor dict."""
    return enum_error(
        mismatch(type_name, "str"), mismatch(type_name, "Sequence"), mismatch(type_name, "str"),
        mismatch(type_name, "dict"),
    )


def list_error(inner):
    """The enum error of a list whose extraction failed with `inner` ("Type: message")."""
    return enum_error(mismatch("list", "str"), inner, mismatch("list", "str"), mismatch("list", "dict"))


def dict_value_error(map_error):
    """The enum error of a dict that is not a dict of str to str."""
    return enum_error(mismatch("dict", "str"), mismatch("dict", "Sequence"), mismatch("dict", "str"), map_error)


SURROGATE_ERROR = "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"


def node_dict(name="n", attrs=None, children=None, text=None):
    return {
        "name": name,
        "attrs": {} if attrs is None else attrs,
        "children": [] if children is None else children,
        "text": text,
    }


def tree_value(node):
    """(name, attrs, text, children values) without Python recursion."""
    result = [node.name, node.attrs, node.text, []]
    stack = [(node, result)]
    while stack:
        current, target = stack.pop()
        for child in current.children:
            entry = [child.name, child.attrs, child.text, []]
            target[3].append(entry)
            stack.append((child, entry))
    return result


def all_nodes(node):
    stack = [node]
    while stack:
        current = stack.pop()
        yield current
        stack.extend(current.children)
