"""What a read holds on to: the input str and the nodes of its document, and the
interpreter lock, released while large documents are parsed."""

import gc
import sys
import threading

import pytest

import vorlane
from read_cases import record_document
from tree_helpers import element, fresh, progress_during, tree_of


class TestLifetime:
    def test_refcount_restored_after_nodes_released(self):
        document = fresh("<r a='1'><b>text</b><c>&amp;</c></r>")
        before = sys.getrefcount(document)
        node = vorlane.read_string(document, "r")
        assert sys.getrefcount(document) > before
        del node
        assert sys.getrefcount(document) == before

    @pytest.mark.parametrize(
        "document",
        [
            pytest.param("<r><a></r>", id="mismatch"),
            pytest.param("<x/>", id="root-missing"),
            pytest.param("<r><a x='1'>&bad;</a>", id="entity"),
            pytest.param("<r><a>", id="unclosed"),
            pytest.param("<r", id="scan"),
            # Nodes already made for finished elements are torn down again.
            pytest.param("<r><a k='1'/><b>t<c/></b></x>", id="after-finished-children"),
            # Non-ASCII strs are encoded into a copy; failures give that back too.
            pytest.param("<r>é</r", id="encoded-scan"),
            pytest.param("<r><a>東</a><b>東</c></r>", id="encoded-mismatch"),
            pytest.param("<x>\U0001f600</x>", id="encoded-root-missing"),
        ],
    )
    def test_refcount_restored_after_failed_parse(self, document):
        document = fresh(document)
        before = sys.getrefcount(document)
        with pytest.raises(ValueError):
            vorlane.read_string(document, "r")
        assert sys.getrefcount(document) == before

    def test_refcount_restored_after_many_reads(self):
        document = fresh("<r><a>1</a><a>2</a></r>")
        before = sys.getrefcount(document)
        nodes = [vorlane.read_string(document, "r") for _ in range(100)]
        children = [node.children[1] for node in nodes]
        del nodes
        assert sys.getrefcount(document) > before
        del children
        assert sys.getrefcount(document) == before

    def test_nodes_keep_input_alive(self):
        document = fresh("<r>root text<a k='value'>child text</a></r>")
        node = vorlane.read_string(document, "r")
        del document
        gc.collect()
        fresh("<r>" + "z" * 64 + "</r>")  # reuse freed memory if it had been freed
        assert node.text == "root text"
        assert node.children[0].text == "child text"
        assert node.children[0].attrs == {"k": "value"}

    def test_sub_node_alone_keeps_input_alive(self):
        document = fresh("<r><a>first</a><b x='y'>second</b></r>")
        before = sys.getrefcount(document)
        child = vorlane.read_string(document, "r").children[1]
        assert sys.getrefcount(document) == before + 1
        del document
        gc.collect()
        assert child.name == "b"
        assert child.text == "second"
        assert child.attrs == {"x": "y"}

    def test_sub_node_release_restores_refcount(self):
        document = fresh("<r><a>first</a><b>second</b></r>")
        before = sys.getrefcount(document)
        child = vorlane.read_string(document, "r").children[0]
        del child
        assert sys.getrefcount(document) == before


@pytest.fixture(scope="module")
def large_document():
    """Over 30 MB, nearly all of it before the root: the parse, which runs without
    the interpreter lock, is almost the whole of a read."""
    skipped = '<skip a="1" b="two">some text &amp; more</skip>\n' * 650_000
    document = f"<doc>{skipped}<records><item n='1'/></records></doc>"
    assert len(document) > 30_000_000
    return document


class TestThreads:
    @pytest.mark.slow
    def test_other_thread_runs_during_read_string(self, large_document):
        node, notes = progress_during(lambda: vorlane.read_string(large_document, "records"))
        assert tree_of(node) == element("records", children=[element("item", {"n": "1"})])
        assert notes >= 10

    @pytest.mark.slow
    def test_other_thread_runs_during_read_file(self, large_document, tmp_path):
        path = tmp_path / "large.xml"
        path.write_text(large_document, encoding="utf-8")
        node, notes = progress_during(lambda: vorlane.read_file(str(path), "records"))
        assert tree_of(node) == element("records", children=[element("item", {"n": "1"})])
        assert notes >= 10

    def test_parallel_parses_give_identical_trees(self):
        documents = [record_document(2_000), "<r>" + "<a b='1'>x</a>" * 3_000 + "</r>"]
        roots = ["records", "r"]
        expected = [tree_of(vorlane.read_string(d, r)) for d, r in zip(documents, roots)]
        results = {}

        def work(worker):
            trees = []
            for round_ in range(6):
                which = (worker + round_) % 2
                trees.append((which, tree_of(vorlane.read_string(documents[which], roots[which]))))
            results[worker] = trees

        threads = [threading.Thread(target=work, args=(worker,)) for worker in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert sorted(results) == [0, 1, 2, 3]
        for trees in results.values():
            assert len(trees) == 6
            for which, tree in trees:
                assert tree == expected[which]
