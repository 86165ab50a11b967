"""scripts/plot_benchmarks.py: the README's table and chart from the peer benchmark's JSON."""
import importlib.util
import json
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "plot_benchmarks.py"
if not SCRIPT.is_file():
    pytest.skip("the scripts are not beside these tests (an installed-wheel run)", allow_module_level=True)


def load_script():
    location = importlib.util.spec_from_file_location("plot_benchmarks", SCRIPT)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def row(contender, seconds, peak_mb, size_bytes=20_000_000):
    return {"contender": contender, "median_s": seconds, "mb_s": size_bytes / 1e6 / seconds, "peak_mb": peak_mb}


def results_file(tmp_path, tables):
    info = {"date": "2026-12-08T18:09:44+00:00", "python": "3.11.7", "nproc": 2, "cpu": "Test CPU",
            "mem_total_gib": 23.5, "lxml": "6.2.1.0", "libxml2": "2.14.6"}
    path = tmp_path / "results.json"
    path.write_text(json.dumps({"info": info, "tables": tables}))
    return path


def table(op, kind, rows):
    return {"file": f"{kind}-20MB.xml", "kind": kind, "bytes": 20_000_000, "op": op, "repeat": 3, "rows": rows}


TABLES = [
    table("parse-str", "records", [row("etree", 2.0, 231.0), row("vorlane", 0.5, 190.0),
                                   {"contender": "lxml", "errors": ["timeout"]}]),
    table("parse-str", "deep", [row("vorlane", 1.0, 234.0)]),
    table("to-dict", "records", [row("xmltodict", 2.0, 185.0), row("vorlane", 1.6, 502.0)]),
    table("search", "records", [row("vorlane", 0.01, 190.0)]),
]


@pytest.mark.parametrize(
    "expected_line",
    [
        "| operation | library | records | deep |",
        "| `read_string` | vorlane | 40 MB/s, 190 MB | 20 MB/s, 234 MB |",
        "| `read_string` | ElementTree | 10 MB/s, 231 MB | - |",
        "| `to_dict` | vorlane | 12 MB/s, 502 MB | - |",
        "| `to_dict` | xmltodict | 10 MB/s, 185 MB | - |",
        "Test CPU, 2 cores, 23.5 GiB, Python 3.11.7, lxml 6.2.1.0 (libxml2 2.14.6), 2026-12-08",
    ],
)
def test_table_lines(tmp_path, expected_line):
    plot = load_script()
    text = plot.table(plot.load(results_file(tmp_path, TABLES)))
    assert expected_line in text.splitlines()


def test_table_leaves_out_failed_contenders_and_other_operations(tmp_path):
    plot = load_script()
    text = plot.table(plot.load(results_file(tmp_path, TABLES)))
    assert "lxml |" not in text
    assert "search" not in text
    assert [line.split("|")[1].strip() for line in text.splitlines()[2:6]] == [
        "`read_string`", "`read_string`", "`to_dict`", "`to_dict`"]


def test_chart_is_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    plot = load_script()
    png = tmp_path / "chart.png"
    assert plot.main([str(results_file(tmp_path, TABLES)), "--png", str(png)]) == 0
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_refuses_other_json(tmp_path):
    plot = load_script()
    path = tmp_path / "other.json"
    path.write_text(json.dumps({"rows": []}))
    with pytest.raises(SystemExit, match="not a compare.py --json-out file"):
        plot.load(path)


def pickle_row(contender, seconds, ratio=None, payload_bytes=None, split=None):
    return {"contender": contender, "median_s": seconds, "ratio": ratio, "payload_bytes": payload_bytes,
            "split": split or {}}


PICKLE_TABLES = [
    table("pickle", "records", [pickle_row("vorlane", 0.1, 1.0, 13_000_000), pickle_row("vorlane-xml", 0.25, 2.5),
                                pickle_row("lxml", 0.5, 5.1), {"contender": "etree", "errors": ["timeout"]}]),
    table("deepcopy", "records", [pickle_row("vorlane", 0.05, 1.0), pickle_row("lxml", 0.2, 4.0)]),
    table("parse-str", "records", [row("vorlane", 0.5, 190.0)]),
    dict(table("pickle-child", "records", [pickle_row("vorlane", 0.0004, 1.0, 300, {"out_s": 0.0001,
                                                                                   "in_s": 0.00005})]),
         bytes=100_000_000),
]


@pytest.mark.parametrize(
    "expected_line",
    [
        "| records, 20 MB | 100 ms | 250 ms (2.5x) | 500 ms (5.1x) | - | 50 ms | 0.65 |",
        "The middle child of the root of the 100 MB records document, kept alone: pickle round trip 0.4 ms with "
        "the timing's 2000 list allocations (dumps 0.1 ms, loads 0.05 ms), 300 bytes of pickle.",
    ],
)
def test_pickle_table_lines(tmp_path, expected_line):
    plot = load_script()
    text = plot.pickle_table(plot.load(results_file(tmp_path, PICKLE_TABLES)))
    assert expected_line in text.splitlines()
    assert "190 MB" not in text and "| `read_string` |" not in text


def test_tables_of_several_files_are_taken_together(tmp_path):
    plot = load_script()
    first = results_file(tmp_path, TABLES[:1])
    second = tmp_path / "second.json"
    second.write_text(json.dumps({"info": {"date": "2026-12-09T00:00:00+00:00"}, "tables": PICKLE_TABLES[:1]}))
    out = tmp_path / "tables.md"
    assert plot.main([str(first), str(second), "--table", str(out), "--pickle-table", str(out) + ".pickle"]) == 0
    assert "| `read_string` | ElementTree | 10 MB/s, 231 MB |" in out.read_text().splitlines()
    pickle_lines = (tmp_path / "tables.md.pickle").read_text().splitlines()
    assert pickle_lines[2].startswith("| records, 20 MB | 100 ms |") and pickle_lines[-1].startswith("Test CPU")
