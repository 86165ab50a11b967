"""The benchmarks run: the peer benchmark's child measures every operation for every
installed contender on small generated documents, the contenders do the same work,
its JSON draws the README's table, and the many-files benchmark runs its routes."""
import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCHMARKS = ROOT / "benchmarks"
if not (BENCHMARKS / "compare.py").is_file():
    pytest.skip("the benchmarks are not beside these tests (an installed-wheel run)", allow_module_level=True)


def load(path, name):
    sys.path.insert(0, str(path.parent))
    try:
        location = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(location)
        location.loader.exec_module(module)
    finally:
        sys.path.remove(str(path.parent))
    return module


compare = load(BENCHMARKS / "compare.py", "compare")
corpus = compare.corpus
# Operations whose `items` is an element count, the same for every contender.
COUNTED = {"parse-str", "parse-file", "touch", "search", "to-dict", "pickle", "deepcopy", "pickle-child"}


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    directory = tmp_path_factory.mktemp("corpus")
    return {kind: corpus.write_file(str(directory / f"{kind}.xml"), kind, 12_000) for kind in corpus.KINDS}


@pytest.mark.parametrize("kind", list(corpus.KINDS))
@pytest.mark.parametrize("operation", list(compare.OPERATIONS))
def test_every_installed_contender_measures_the_same_work(documents, tmp_path, operation, kind):
    contenders = [name for name in compare.OPERATIONS[operation].contenders if compare.installed(name)]
    figures = {name: compare.measure(operation, name, documents[kind], corpus.KINDS[kind].root_tag,
                                     corpus.KINDS[kind].search_tag, str(tmp_path))
               for name in contenders}
    for name, measured in figures.items():
        assert measured["ok"] and measured["seconds"] > 0 and measured["rss_before"] > 0, name
        assert (measured["payload_bytes"] is not None) == operation.startswith("pickle"), name
    if operation in COUNTED:
        counts = {name: measured["items"] for name, measured in figures.items()}
        assert len(set(counts.values())) == 1 and None not in counts.values(), counts
    if operation == "write-file":
        written = list(tmp_path.glob("written-*.xml"))
        assert len(written) == 1 and written[0].read_text(encoding="utf-8").startswith("<?xml")


def test_generated_kinds_have_their_root_search_name_and_str_width(documents):
    import vorlane

    for kind, path in documents.items():
        text = Path(path).read_text(encoding="utf-8")
        root = vorlane.read_string(text, corpus.KINDS[kind].root_tag)
        assert Path(path).stat().st_size >= 12_000
        assert root.search_by_name(corpus.KINDS[kind].search_tag), kind
        # records stays within Latin-1 (one byte per character in a str), the others do not
        assert (max(map(ord, text)) < 256) == (kind == "records"), kind


def test_the_parent_writes_json_that_draws_the_readme_table(documents, tmp_path):
    results = tmp_path / "results.json"
    done = subprocess.run(
        [sys.executable, str(BENCHMARKS / "compare.py"), "--file", documents["records"], "--root-tag", "catalog",
         "--search-tag", "note", "--ops", "parse-str,pickle", "--repeat", "2", "--json-out", str(results)],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    tables = json.loads(results.read_text())["tables"]
    assert [table["op"] for table in tables] == ["parse-str", "pickle"]
    assert {row["contender"]: row["runs"] for row in tables[0]["rows"]} == {
        name: 2 for name in ("etree", "lxml", "xmltodict", "vorlane") if compare.installed(name)}
    plot = load(ROOT / "scripts" / "plot_benchmarks.py", "plot_benchmarks")
    table = plot.table(plot.load(results))
    assert "| `read_string` | vorlane |" in table and "pickle" not in table


def test_many_files_routes_return_the_same_summaries(tmp_path):
    routes = "loop,threads,processes" + (",dask" if importlib.util.find_spec("distributed") else "")
    done = subprocess.run(
        [sys.executable, str(BENCHMARKS / "many_files.py"), "--files", "3", "--size", "20KB", "--rounds", "1",
         "--workers", "2", "--directory", str(tmp_path), "--routes", routes],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    rows = [line.split("|")[1:3] for line in done.stdout.splitlines() if line.startswith("| ") and "route" not in line]
    assert sorted((route.strip(), returns.strip()) for route, returns in rows) == sorted(
        (route, returns) for route in routes.split(",") for returns in ("summaries", "nodes"))
