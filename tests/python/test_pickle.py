"""Nodes that travel: pickle at every protocol, copy and deepcopy, damaged states,
process pools, and very deep trees."""
import concurrent.futures
import copy
import multiprocessing
import pickle
import sys
import textwrap

import pytest

import vorlane
from vorlane import Node
from tree_helpers import run_python, tree_of

DOCUMENT = (
    "<doc><r z='1' a='2' é='ü' m=''><c>t &amp; é😀</c><c/><d k='&lt;v&gt;'>  </d>"
    "<e>x<f/>y</e></r></doc>"
)


def trees():
    parsed = vorlane.read_string(DOCUMENT, "r")
    built = Node("", {"b": "2", "a": "1", "": ""}, [Node("with space", text=""), Node("ü😀", text=None)], "τ")
    return {"reader": parsed, "constructor": built, "from_dict": Node.from_dict(parsed.to_dict())}


def identities(node):
    """The tree's shape with each node named by its first place in a walk, so that
    shared nodes show as the same number."""
    numbers, shape, stack = {}, [], [node]
    while stack:
        current = stack.pop()
        shape.append(numbers.setdefault(id(current), len(numbers)))
        stack.extend(reversed(current.children))
    return shape


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("source", ["reader", "constructor", "from_dict"])
def test_round_trip_keeps_every_value_and_order(source, protocol):
    node = trees()[source]
    restored = pickle.loads(pickle.dumps(node, protocol))
    assert tree_of(restored) == tree_of(node)
    assert [list(n.attrs) for n in (restored, *restored.children)] == [list(n.attrs) for n in (node, *node.children)]
    assert vorlane.write_string(restored) == vorlane.write_string(node)
    assert restored.to_dict() == node.to_dict()
    assert [n.name for n in restored.search_by_name("c")] == [n.name for n in node.search_by_name("c")]


@pytest.mark.parametrize("source", ["reader", "from_dict", "unpickled"])
def test_large_trees_round_trip(source):
    # Megabytes of strings, so that the form's room is sized and populated ahead
    # (reader), or grown as it goes (strings in another order).
    document = "<r>" + "".join(f"<c k='{i}'>{'é' * (i % 300)}{i}</c>" for i in range(12_000)) + "tail</r>"
    node = vorlane.read_string(document, "r")
    if source == "from_dict":
        node = Node.from_dict(node.to_dict())
    elif source == "unpickled":
        node = pickle.loads(pickle.dumps(node))
    for restored in (pickle.loads(pickle.dumps(node, 5)), copy.deepcopy(node)):
        assert vorlane.write_string(restored) == vorlane.write_string(node)


def test_names_of_trees_from_several_documents_come_back():
    # Each document numbers its own names: the same number names different names in
    # the documents mixed here, and one name has different numbers.
    first = vorlane.read_string("<a><b/><a/><b/></a>", "a")
    second = vorlane.read_string("<b><a/><c/><b/></b>", "b")
    root = Node("r", children=[first, second, *first.children, *second.children, first])
    for restored in (pickle.loads(pickle.dumps(root)), copy.deepcopy(root)):
        assert vorlane.write_string(restored) == vorlane.write_string(root)
        assert len(restored.search_by_name("b")) == len(root.search_by_name("b")) == 9


def test_shared_nodes_come_back_shared():
    leaf = Node("leaf", {"k": "v"}, text="t")
    inner = Node("inner", children=[leaf, leaf])
    root = Node("root", children=[inner, leaf, inner])
    for restored in (pickle.loads(pickle.dumps(root)), copy.deepcopy(root)):
        assert identities(restored) == identities(root)
        assert restored.children[1] is not leaf


def test_copy_is_the_node_and_deepcopy_detaches():
    document = "<r>" + "".join(f"<c k='v{i}'>t{i}</c>" for i in range(1000)) + "</r>"
    before = sys.getrefcount(document)
    root = vorlane.read_string(document, "r")
    assert copy.copy(root) is root
    kept = copy.deepcopy(root.children[10])
    same = copy.deepcopy([root, root])
    assert same[0] is same[1] and same[0] is not root
    del root, same
    assert sys.getrefcount(document) == before
    assert tree_of(kept) == ("c", {"k": "v10"}, "t10", ())


@pytest.mark.parametrize("damage", [None, "last record", "duplicate key"])
def test_restore_lets_go_of_its_state(damage):
    # The nodes made from a state hold it through their document; once they go, by
    # the caller or because a later record is refused, nothing holds it any more.
    document = "<r>" + "".join(f"<c k='{i}' j='x'>t{i}</c>" for i in range(3000)) + "<c k='1' q='x'/></r>"
    state = vorlane.read_string(document, "r").__reduce__()[1][0]
    if damage == "last record":
        state = state[:-1]
    elif damage == "duplicate key":
        # The last element's key q, stored where it is first used, spelt as its key k.
        at = state.rindex(b"q")
        state = state[:at] + b"k" + state[at + 1:]
    before = sys.getrefcount(state)
    if damage is None:
        node = Node._restore(state)
        assert sys.getrefcount(state) > before
        del node
    else:
        with pytest.raises(ValueError):
            Node._restore(state)
    assert sys.getrefcount(state) == before


def test_kept_child_pickles_to_its_own_size():
    big = "<r>" + "".join(f"<c k='v{i}'>{'x' * 50}</c>" for i in range(20_000)) + "</r>"
    root = vorlane.read_string(big, "r")
    child = root.children[123]
    assert len(pickle.dumps(child, 5)) < 250
    assert pickle.loads(pickle.dumps(child, 5)).text == "x" * 50
    assert len(pickle.dumps(root, 5)) < len(big)


LEAF = b"\x00\x04\x03\x00"  # no children, a name of one byte used once, no text, no attributes


@pytest.mark.parametrize(
    "state, error",
    [
        (b"", ValueError),
        (b"VLN\x01", ValueError),
        (b"XML\x01\x01\x01a" + LEAF, ValueError),
        (b"VLN\x01\x01\x01\xff" + LEAF, ValueError),  # invalid UTF-8
        (b"VLN\x01\x02\x02aa" + LEAF + LEAF, ValueError),  # two roots
        (b"VLN\x01\x01\x01a\x02\x04\x03\x00", ValueError),  # a child that is not there
        (b"VLN\x01\x01\x00\x01\x00", ValueError),  # a repeat of nothing
        (b"VLN\x01\x01\x00\x00\x02\x03\x00", ValueError),  # a shared string that is not there
        (b"VLN\x01\x01\x02ak\x00\x04\x03\x02\x05\x00\x02\x00", ValueError),  # a key twice
        (b"VLN\x01\x01\x01a" + LEAF + b"\x00", ValueError),  # bytes after the root
        ("VLN", TypeError),
        (bytearray(b"VLN\x01\x01\x01a" + LEAF), TypeError),
    ],
)
def test_damaged_state_is_refused(state, error):
    with pytest.raises(error, match="pickled Node state|not an instance of 'bytes'"):
        Node._restore(state)


def test_smallest_valid_state():
    node = Node._restore(b"VLN\x01\x01\x01a" + LEAF)
    assert tree_of(node) == ("a", {}, None, ())


MUTATIONS = textwrap.dedent(
    """
    import pickle, random, vorlane
    from vorlane import Node
    document = "<r a='1' b='é'>" + "".join(f"<c k='{i}' j='ü'>t{i}<d/></c>" for i in range(40)) + "</r>"
    form = vorlane.read_string(document, "r").__reduce__()[1][0]
    rng = random.Random(SEED)
    refused = built = 0
    for _ in range(4000):
        damaged = bytearray(form)
        for _ in range(rng.randint(1, 4)):
            choice = rng.random()
            at = rng.randrange(len(damaged))
            if choice < 0.5:
                damaged[at] = rng.randrange(256)
            elif choice < 0.75:
                del damaged[at:at + rng.randint(1, 8)]
            else:
                damaged[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        try:
            node = Node._restore(bytes(damaged))
        except ValueError as error:
            assert str(error).startswith("invalid pickled Node state: "), error
            refused += 1
            continue
        # Whatever was built is a whole tree: every getter, the writer and to_dict work.
        vorlane.write_string(node)
        node.to_dict()
        str(node)
        built += 1
    print(refused, built)
    """
)


@pytest.mark.parametrize("seed", [1, 2])
def test_mutated_states_are_refused_or_whole(seed):
    done = run_python(MUTATIONS.replace("SEED", str(seed)))
    assert done.returncode == 0, done.stderr[-2000:]
    refused, built = map(int, done.stdout.split())
    assert refused > 3000


def parse_in_worker(document):
    return vorlane.read_string(document, "r")


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_process_pool_workers_return_nodes(method):
    documents = [f"<r n='{index}'><c>é{index}</c></r>" for index in range(6)]
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(method)) as pool:
        nodes = list(pool.map(parse_in_worker, documents))
    assert [tree_of(node) for node in nodes] == [tree_of(parse_in_worker(document)) for document in documents]


DEEP = textwrap.dedent(
    """
    import copy, pickle, vorlane
    depth = 1_000_000
    node = vorlane.read_string("<a>" * depth + "x" + "</a>" * depth, "a")
    restored = pickle.loads(pickle.dumps(node, 5))
    copied = copy.deepcopy(node)
    del node
    for tree in (restored, copied):
        count = 0
        while True:
            count += 1
            children = tree.children
            if not children:
                break
            tree = children[0]
        assert count == depth and tree.text == "x", count
    print("ok")
    """
)


@pytest.mark.slow
def test_million_levels_deep_pickled_and_copied():
    done = run_python(DEEP)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]
