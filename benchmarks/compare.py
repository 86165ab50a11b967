#!/usr/bin/env python3
"""Times vorlane against the XML libraries its users would otherwise pick, the way
a user's first call runs, and writes the figures the README publishes.

Method. Every measurement is one cold call in a fresh child process (this script
with --child): the document is read from its file into a new str just before the
call, so the str's UTF-8 form is not cached yet, and the allocator has served no
earlier call. The cyclic garbage collector is on, and every timed call is followed,
inside the clock, by 2000 small list allocations, so that a collection the call
deferred is charged to it. The contenders of an operation take turns within each
round, the start rotating from round to round (A B C, B C A, ...) so that the
drift of a busy machine spreads over all of them; the ratio to the baseline is
taken per round, and the median over the rounds is reported. Memory: the child's
peak resident set (after the setup and after the call, whichever is higher) and
the operation's own growth of it (the peak during the call minus the resident set
just before it; /proc/self/clear_refs resets the peak counter).

Operations (the tree, dictionary or text a call starts from is made untimed):
  parse-str    read a str already in memory (vorlane.read_string, fromstring,
               xmltodict.parse)
  parse-file   read from the path, the file in the page cache (read_file, parse)
  touch        parse-str, then visit every element's name, attributes and text
  serialize    indented XML (4 spaces) with a declaration, as a str
               (write_string; ElementTree and lxml: indent + tostring;
               xmltodict.unparse)
  write-file   the same, written to a file that did not exist
  search       every element of one name, descendants and self (search_by_name,
               list(iter(name)))
  to-dict      str to plain dicts and lists: vorlane read_string + to_dict,
               xmltodict.parse, etree-pyconv (ElementTree + a Python walk that
               builds vorlane's {name, attrs, children, text}), orxml.parse
  from-dict    dicts back to indented XML: Node.from_dict + write_string,
               xmltodict.unparse, each from its own dictionary form
  pickle       a whole tree there and back: vorlane pickle.dumps(tree, 5) +
               pickle.loads; vorlane-xml write_string(indent=0, no declaration)
               + read_string; lxml tostring + fromstring; ElementTree pickle
  deepcopy     copy.deepcopy of the whole tree
  pickle-child pickle round trip of one child kept from the document (the
               middle child of the root), the rest of the tree dropped first

Contenders: vorlane, lxml (lxml.etree, given the str like the others), etree
(xml.etree.ElementTree with its C accelerator), xmltodict, and per operation the
ones named above. One that is not installed is left out.

Documents: --kinds and --sizes name documents that benchmarks/corpus.py generates
into --corpus-dir when they are missing; --file runs any XML file (root and search
tags from --root-tag/--search-tag, else the first element and the most frequent
other name near the start).

    python benchmarks/compare.py --kinds all --sizes 20MB --ops parse-str,parse-file,serialize,to-dict \\
        --repeat 3 --json-out benchmarks/results/peers-20MB.json
    python benchmarks/compare.py --kinds all --sizes 20MB --ops pickle,deepcopy --repeat 3
    python benchmarks/compare.py --kinds records --sizes 100MB --ops pickle-child

The JSON (--json-out) holds the machine, the command and one table per document
and operation, with every child's raw figures; scripts/plot_benchmarks.py draws
the README's chart and tables from it. Run on an otherwise idle machine and compare
ratios within one run, not absolute times across runs.
"""

import argparse
import copy
import dataclasses
import datetime
import gc
import importlib.metadata
import importlib.util
import json
import os
import pickle
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import corpus


@dataclasses.dataclass(frozen=True)
class Operation:
    contenders: tuple
    baseline: str


OPERATIONS = {
    "parse-str": Operation(("etree", "lxml", "xmltodict", "vorlane"), "etree"),
    "parse-file": Operation(("etree", "lxml", "xmltodict", "vorlane"), "etree"),
    "touch": Operation(("etree", "lxml", "xmltodict", "vorlane"), "etree"),
    "serialize": Operation(("etree", "lxml", "xmltodict", "vorlane"), "etree"),
    "write-file": Operation(("etree", "lxml", "vorlane"), "etree"),
    "search": Operation(("etree", "lxml", "vorlane"), "etree"),
    "to-dict": Operation(("xmltodict", "etree-pyconv", "orxml", "vorlane"), "xmltodict"),
    "from-dict": Operation(("xmltodict", "vorlane"), "xmltodict"),
    "pickle": Operation(("vorlane", "vorlane-xml", "lxml", "etree"), "vorlane"),
    "deepcopy": Operation(("vorlane", "lxml", "etree"), "vorlane"),
    "pickle-child": Operation(("vorlane", "lxml", "etree"), "vorlane"),
}
# The module each contender needs, to leave out the ones that are not installed.
MODULES = {"etree": "xml.etree.ElementTree", "etree-pyconv": "xml.etree.ElementTree", "lxml": "lxml",
           "xmltodict": "xmltodict", "orxml": "orxml", "vorlane": "vorlane", "vorlane-xml": "vorlane"}
GC_SETTLE_LISTS = 2000


# ---------------------------------------------------------------------------
# Child: one cold call


def memory_status():
    """VmRSS and VmHWM of this process in bytes."""
    status = {}
    with open("/proc/self/status", encoding="ascii") as handle:
        for line in handle:
            if line.startswith(("VmHWM:", "VmRSS:")):
                key, value = line.split(":")
                status[key] = int(value.split()[0]) * 1024
    return status


def reset_peak():
    """Starts VmHWM again from the current resident set; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def walk_vorlane(node):
    count = 0
    stack = [node]
    while stack:
        current = stack.pop()
        current.name
        current.attrs
        current.text
        stack.extend(current.children)
        count += 1
    return count


def walk_etree(root):
    count = 0
    for element in root.iter():
        element.tag
        element.attrib
        element.text
        element.tail
        count += 1
    return count


def walk_lxml(root):
    """Elements only: comments and processing instructions have a function as tag."""
    count = 0
    for element in root.iter():
        if isinstance(element.tag, str):
            dict(element.attrib)
            element.text
            count += 1
        element.tail
    return count


def walk_xmltodict(mapping):
    count = 0
    stack = [mapping]
    while stack:
        current = stack.pop()
        if isinstance(current, dict):
            for key, value in current.items():
                if key[0] == "@" or key == "#text":
                    continue
                if isinstance(value, list):
                    stack.extend(value)
                    count += len(value)
                else:
                    stack.append(value)
                    count += 1
    return count


def walk_vorlane_dict(mapping):
    count = 0
    stack = [mapping]
    while stack:
        current = stack.pop()
        count += 1
        stack.extend(current["children"])
    return count


def etree_to_vorlane_dict(element):
    """What a user writes by hand to get vorlane's to_dict() form from ElementTree:
    the texts inside the element joined and trimmed, as vorlane keeps them. It recurses,
    as that user's code would; the generated documents are at most 50 levels deep."""
    children = list(element)
    parts = [element.text or ""]
    parts.extend(child.tail or "" for child in children)
    return {"name": element.tag, "attrs": dict(element.attrib),
            "children": [etree_to_vorlane_dict(child) for child in children],
            "text": "".join(parts).strip() or None}


class Child:
    """The setup and the timed call of one operation for one contender. `prepare()`
    makes what the call starts from; `call()` is what the clock times and records
    the parts of its time in `split`."""

    def __init__(self, operation, contender, path, root_tag, search_tag, scratch):
        self.operation = operation
        self.contender = contender
        self.path = path
        self.root_tag = root_tag
        self.search_tag = search_tag
        self.output_path = os.path.join(scratch, f"written-{os.getpid()}.xml")
        self.split = {}
        self.payload = None  # the bytes or text a round trip went through
        self.text = None
        self.start = None
        library = "etree" if contender in ("etree", "etree-pyconv") else contender
        if library == "etree":
            import xml.etree.ElementTree as ElementTree

            self.library = ElementTree
        elif library == "lxml":
            from lxml import etree

            self.library = etree
        elif library == "xmltodict":
            import xmltodict

            self.library = xmltodict
        elif library == "orxml":
            import orxml

            self.library = orxml
        else:
            import vorlane

            self.library = vorlane

    def parse_text(self, text):
        """The contender's tree (or dictionary) of a str."""
        if self.contender in ("vorlane", "vorlane-xml"):
            return self.library.read_string(text, self.root_tag)
        if self.contender == "xmltodict":
            return self.library.parse(text)
        return self.library.fromstring(text)

    def prepare(self):
        operation = self.operation
        if operation != "parse-file":
            with open(self.path, encoding="utf-8") as handle:
                self.text = handle.read()
        if operation in ("serialize", "write-file", "search", "pickle", "deepcopy", "pickle-child", "from-dict"):
            tree = self.parse_text(self.text)
            if operation == "from-dict" and self.contender == "vorlane":
                tree = tree.to_dict()
            elif operation == "pickle-child":
                tree = self.middle_child(tree)
            self.start = tree
            # Nothing but the starting point is kept (vorlane's nodes hold their own
            # reference to the document).
            self.text = None
        if operation == "write-file" and os.path.exists(self.output_path):
            # Truncating an earlier output inside the clock would charge its page
            # cache to this call.
            os.unlink(self.output_path)

    def middle_child(self, tree):
        if self.contender == "vorlane":
            children = tree.children
        else:  # lxml lists comments and processing instructions among the children
            children = [child for child in tree if isinstance(child.tag, str)]
        return children[len(children) // 2]

    def call(self):
        operation, contender, library = self.operation, self.contender, self.library
        clock = time.perf_counter
        if operation == "parse-str":
            return self.parse_text(self.text)
        if operation == "parse-file":
            if contender == "vorlane":
                return library.read_file(self.path, self.root_tag)
            if contender == "xmltodict":
                with open(self.path, "rb") as handle:
                    return library.parse(handle)
            return library.parse(self.path).getroot()
        if operation == "touch":
            began = clock()
            tree = self.parse_text(self.text)
            parsed = clock()
            walk = {"vorlane": walk_vorlane, "etree": walk_etree, "lxml": walk_lxml,
                    "xmltodict": walk_xmltodict}[contender]
            count = walk(tree)
            self.split = {"parse_s": parsed - began, "walk_s": clock() - parsed}
            return tree, count
        if operation in ("serialize", "write-file"):
            return self.write(operation == "write-file")
        if operation == "search":
            if contender == "vorlane":
                return self.start.search_by_name(self.search_tag)
            return list(self.start.iter(self.search_tag))
        if operation == "to-dict":
            if contender in ("xmltodict", "orxml"):
                return library.parse(self.text)
            began = clock()
            tree = self.parse_text(self.text)
            parsed = clock()
            mapping = tree.to_dict() if contender == "vorlane" else etree_to_vorlane_dict(tree)
            self.split = {"parse_s": parsed - began, "convert_s": clock() - parsed}
            return mapping
        if operation == "from-dict":
            if contender == "vorlane":
                return library.write_string(library.Node.from_dict(self.start), indent=4)
            return library.unparse(self.start, pretty=True, indent="    ")
        if operation in ("pickle", "pickle-child"):
            return self.round_trip()
        if operation == "deepcopy":
            return copy.deepcopy(self.start)
        raise SystemExit(f"no operation {operation}")

    def write(self, to_file):
        library, tree = self.library, self.start
        if self.contender == "vorlane":
            if to_file:
                return library.write_file(tree, self.output_path, indent=4)
            return library.write_string(tree, indent=4)
        if self.contender == "xmltodict":
            return library.unparse(tree, pretty=True, indent="    ")
        clock = time.perf_counter
        began = clock()
        library.indent(tree, space="    ")
        indented = clock()
        if to_file:
            encoding = "UTF-8" if self.contender == "lxml" else "utf-8"
            library.ElementTree(tree).write(self.output_path, encoding=encoding, xml_declaration=True)
            text = None
        elif self.contender == "lxml":
            text = library.tostring(tree, xml_declaration=True, encoding="UTF-8").decode("utf-8")
        else:
            text = library.tostring(tree, encoding="unicode", xml_declaration=True)
        self.split = {"indent_s": indented - began, "write_s": clock() - indented}
        return text

    def round_trip(self):
        """The tree turned into bytes or text and back; the size of that form is kept."""
        clock = time.perf_counter
        began = clock()
        if self.contender == "vorlane-xml":
            data = self.library.write_string(self.start, indent=0, default_xml_def=False)
        elif self.contender == "lxml":
            data = self.library.tostring(self.start)
        else:
            data = pickle.dumps(self.start, 5)
        middle = clock()
        if self.contender == "vorlane-xml":
            back = self.library.read_string(data, self.start.name)
        elif self.contender == "lxml":
            back = self.library.fromstring(data)
        else:
            back = pickle.loads(data)
        self.split = {"out_s": middle - began, "in_s": clock() - middle}
        self.payload = data
        return back


def count_items(child, result, first_round):
    """How much the call produced, to check that the contenders did the same work.
    Elements are counted in the first round only (untimed, but slow on big trees)."""
    operation, contender = child.operation, child.contender
    if operation == "touch":
        return result[1]
    if operation == "search":
        return len(result)
    if operation in ("serialize", "from-dict"):
        return len(result)
    if not first_round or result is None or operation == "write-file":
        return None
    if operation == "to-dict":
        return walk_xmltodict(result) if contender in ("xmltodict", "orxml") else walk_vorlane_dict(result)
    if contender in ("vorlane", "vorlane-xml"):
        return walk_vorlane(result)
    if contender == "xmltodict":
        return walk_xmltodict(result)
    if contender == "lxml":
        return sum(1 for element in result.iter() if isinstance(element.tag, str))
    return sum(1 for _ in result.iter())


def measure(operation, contender, path, root_tag, search_tag, scratch, first_round=True):
    """Prepares, times one call and returns its figures as a dict. Runs in the child
    process; the test suite calls it directly on small documents."""
    child = Child(operation, contender, path, root_tag, search_tag, scratch)
    child.prepare()
    gc.collect()
    before = memory_status()
    peak_reset = reset_peak()
    clock = time.perf_counter
    began = clock()
    result = child.call()
    # The caller's next allocations run inside the clock: a call that paused the
    # cyclic collector leaves it a debt that the next container allocations pay.
    settle = [[] for _ in range(GC_SETTLE_LISTS)]
    seconds = clock() - began
    del settle
    after = memory_status()
    payload = child.payload
    if payload is None:
        payload_bytes = None
    else:
        payload_bytes = len(payload.encode("utf-8")) if isinstance(payload, str) else len(payload)
    figures = {
        "ok": True, "seconds": seconds, "split": child.split,
        "rss_before": before["VmRSS"], "hwm_setup": before["VmHWM"], "hwm_op": after["VmHWM"],
        "rss_after": after["VmRSS"], "peak_reset": peak_reset,
        "items": count_items(child, result, first_round), "payload_bytes": payload_bytes,
    }
    began = clock()
    del result
    figures["release_s"] = clock() - began
    return figures


def child_main(arguments):
    if arguments.vorlane_path:
        sys.path.insert(0, arguments.vorlane_path)
    figures = measure(arguments.op, arguments.contender, arguments.file[0], arguments.root_tag,
                      arguments.search_tag, arguments.scratch, first_round=arguments.count)
    sys.stdout.write(json.dumps(figures) + "\n")
    sys.stdout.flush()
    os._exit(0)  # skips tearing down the starting tree; the parent needs only the line above


# ---------------------------------------------------------------------------
# Parent: documents, rounds of fresh processes, tables


def detect_tags(path):
    """Root tag: the first element; search tag: the most frequent other name in the first 256 KB."""
    with open(path, "rb") as handle:
        head = handle.read(1 << 18).decode("utf-8", "ignore")
    names = re.findall(r"<([^\s/>?!][^\s/>]*)", head)
    if not names:
        raise SystemExit(f"{path}: no element in the first 256 KB")
    frequency = {}
    for name in names[1:]:
        if name != names[0]:
            frequency[name] = frequency.get(name, 0) + 1
    return names[0], max(frequency, key=frequency.get) if frequency else names[0]


@dataclasses.dataclass
class Document:
    path: str
    kind: str
    size_label: str
    root_tag: str
    search_tag: str

    @property
    def size_bytes(self):
        return os.path.getsize(self.path)


def documents(arguments):
    found = []
    for path in arguments.file or []:
        detected_root, detected_search = detect_tags(path)
        name = os.path.basename(path)[:-4] if path.endswith(".xml") else os.path.basename(path)
        kind, _, size_label = name.rpartition("-")
        found.append(Document(path, kind or name, size_label, arguments.root_tag or detected_root,
                              arguments.search_tag or detected_search))
    if arguments.kinds:
        if arguments.kinds == "all":
            kinds = list(corpus.KINDS)
        else:
            kinds = [kind.strip() for kind in arguments.kinds.split(",")]
        for kind in kinds:
            if kind not in corpus.KINDS:
                raise SystemExit(f"unknown kind {kind!r}; choose from {', '.join(corpus.KINDS)}")
        for size_label in arguments.sizes.split(","):
            for kind in kinds:
                path = corpus.ensure_document(kind, size_label.strip(), arguments.corpus_dir)
                found.append(Document(path, kind, size_label.strip(), corpus.KINDS[kind].root_tag,
                                      corpus.KINDS[kind].search_tag))
    if not found:
        raise SystemExit("nothing to run: give --kinds and --sizes, or --file")
    return found


def run_child(arguments, document, operation, contender, scratch, first_round):
    command = [sys.executable, os.path.abspath(__file__), "--child", "--op", operation, "--contender", contender,
               "--file", document.path, "--root-tag", document.root_tag, "--search-tag", document.search_tag,
               "--scratch", scratch]
    if arguments.vorlane_path:
        command += ["--vorlane-path", arguments.vorlane_path]
    if first_round:
        command.append("--count")
    with tempfile.TemporaryFile() as errors:
        started = time.time()
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=errors)
        killed = []
        timer = threading.Timer(arguments.timeout, lambda: (killed.append(True), process.kill()))
        timer.start()
        output = process.stdout.read()
        _, status, usage = os.wait4(process.pid, 0)
        timer.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        error_text = errors.read().decode("utf-8", "replace")
    figures = None
    for line in output.decode("utf-8", "replace").splitlines():
        if line.startswith("{"):
            figures = json.loads(line)
    wall = time.time() - started
    if figures is None:
        last = (error_text.strip().splitlines() or ["no output"])[-1]
        message = f"timeout after {arguments.timeout:g} s" if killed else f"exit {process.returncode}: {last}"
        return {"ok": False, "error": message, "wall": wall, "ru_maxrss": usage.ru_maxrss * 1024}
    figures["wall"] = wall
    figures["ru_maxrss"] = usage.ru_maxrss * 1024  # Linux reports KiB
    figures["peak"] = max(figures["hwm_setup"], figures["hwm_op"])
    figures["op_delta"] = max(0, figures["hwm_op"] - figures["rss_before"])
    return figures


def summarize(runs, baseline, size_bytes):
    """{contender: [figures per round]} -> one row per contender: medians, spread,
    and the median over the rounds of the time ratio to the baseline's same round."""
    rows = []
    base = runs.get(baseline, [])
    for contender, rounds in runs.items():
        good = [figures for figures in rounds if figures.get("ok")]
        row = {"contender": contender, "runs": len(good),
               "errors": [figures["error"] for figures in rounds if not figures.get("ok")]}
        if good:
            seconds = [figures["seconds"] for figures in good]
            row["median_s"] = statistics.median(seconds)
            row["min_s"] = min(seconds)
            row["spread"] = (max(seconds) - min(seconds)) / row["median_s"] if row["median_s"] else 0.0
            row["mb_s"] = size_bytes / 1e6 / row["median_s"] if row["median_s"] > 0 else None
            row["peak_mb"] = statistics.median(figures["peak"] for figures in good) / 2**20
            row["op_delta_mb"] = statistics.median(figures["op_delta"] for figures in good) / 2**20
            row["items"] = next((figures["items"] for figures in good if figures.get("items") is not None), None)
            payloads = [figures["payload_bytes"] for figures in good if figures.get("payload_bytes") is not None]
            row["payload_bytes"] = statistics.median(payloads) if payloads else None
            splits = {}
            for figures in good:
                for key, value in figures.get("split", {}).items():
                    splits.setdefault(key, []).append(value)
            row["split"] = {key: statistics.median(values) for key, values in splits.items()}
            ratios = [figures["seconds"] / base[index]["seconds"]
                      for index, figures in enumerate(rounds)
                      if index < len(base) and figures.get("ok") and base[index].get("ok")
                      and base[index]["seconds"] > 0]
            row["ratio"] = statistics.median(ratios) if ratios else None
        rows.append(row)
    return rows


def seconds_text(seconds):
    return f"{seconds * 1e3:.3g} ms" if seconds < 1 else f"{seconds:.3f} s"


def milliseconds_text(seconds):
    milliseconds = seconds * 1e3
    return f"{milliseconds:.3g}" if milliseconds < 1000 else f"{milliseconds:.0f}"


def format_table(document, operation, rows, baseline):
    lines = [f"#### {os.path.basename(document.path)} ({document.size_bytes / 1e6:.2f} MB, root <{document.root_tag}>,"
             f" search <{document.search_tag}>) - {operation}", "",
             f"| contender | median | MB/s | time ratio vs {baseline} | peak RSS MB | op dRSS MB | items | "
             "payload / XML | spread | split (median ms) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for row in rows:
        if "median_s" not in row:
            lines.append(f"| {row['contender']} | failed: {'; '.join(row['errors'])[:120]} | | | | | | | | |")
            continue
        split = ", ".join(f"{key[:-2]}={milliseconds_text(value)}" for key, value in sorted(row["split"].items()))
        payload = "-" if row["payload_bytes"] is None else f"{row['payload_bytes'] / document.size_bytes:.2f}"
        lines.append(
            f"| {row['contender']} | {seconds_text(row['median_s'])} | {row['mb_s']:.1f} | "
            f"{'-' if row['ratio'] is None else format(row['ratio'], '.2f')} | {row['peak_mb']:.0f} | "
            f"{row['op_delta_mb']:.0f} | {'-' if row['items'] is None else row['items']} | {payload} | "
            f"{100 * row['spread']:.0f}% | {split} |")
    return "\n".join(lines) + "\n"


def machine_info():
    info = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "python": sys.version.split()[0], "executable": sys.executable,
            "platform": platform.platform(), "nproc": os.cpu_count(), "loadavg_start": os.getloadavg()}
    with open("/proc/cpuinfo", encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo", encoding="ascii") as handle:
        info["mem_total_gib"] = round(int(handle.readline().split()[1]) / 2**20, 1)
    for name in ("lxml", "xmltodict", "orxml"):
        try:
            info[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            info[name] = None
    if info["lxml"]:
        from lxml import etree

        info["libxml2"] = ".".join(map(str, etree.LIBXML_VERSION))
    return info


def probe_vorlane(vorlane_path):
    """Where the children import vorlane from, or None when they cannot."""
    completed = subprocess.run(
        [sys.executable, "-c", "import sys\nif sys.argv[1]: sys.path.insert(0, sys.argv[1])\n"
         "import vorlane\nprint(vorlane.__file__)", vorlane_path or ""],
        capture_output=True, text=True)
    return completed.stdout.strip() if completed.returncode == 0 else None


def installed(contender):
    """Whether this interpreter has the library the contender needs."""
    return importlib.util.find_spec(MODULES[contender]) is not None


def contenders_for(operation, arguments, vorlane_file):
    """The operation's contenders that --contenders names and the children can import."""
    chosen = OPERATIONS[operation].contenders
    if arguments.contenders:
        wanted = [name.strip() for name in arguments.contenders.split(",")]
        chosen = [name for name in wanted if name in chosen]
    return [name for name in chosen if (vorlane_file is not None if MODULES[name] == "vorlane" else installed(name))]


def main_parent(arguments):
    operations = [name.strip() for name in arguments.ops.split(",") if name.strip()]
    unknown = [name for name in operations if name not in OPERATIONS]
    if unknown:
        raise SystemExit(f"unknown operation(s) {', '.join(unknown)}; choose from {', '.join(OPERATIONS)}")
    found = documents(arguments)
    info = machine_info()
    vorlane_file = probe_vorlane(arguments.vorlane_path)
    info["vorlane"] = vorlane_file or "not importable"
    info["command"] = " ".join([os.path.basename(sys.executable)] + sys.argv)
    print(f"# compare.py  {info['date']}  {info.get('cpu', '?')}, {info['nproc']} cores, Python {info['python']}, "
          f"lxml {info['lxml']} (libxml2 {info.get('libxml2')}), xmltodict {info['xmltodict']}, "
          f"orxml {info['orxml']}\n# vorlane: {info['vorlane']}\n# command: {info['command']}\n", flush=True)

    results = {"info": info, "tables": []}
    with tempfile.TemporaryDirectory(prefix="vorlane-compare-") as scratch:
        for document in found:
            with open(document.path, "rb") as handle:  # the page cache warm for parse-file
                while handle.read(1 << 24):
                    pass
            for operation in operations:
                contenders = contenders_for(operation, arguments, vorlane_file)
                if not contenders:
                    continue
                baseline = arguments.baseline or OPERATIONS[operation].baseline
                if baseline not in contenders:
                    baseline = contenders[0]
                runs = {name: [] for name in contenders}
                for round_number in range(arguments.repeat):
                    shift = round_number % len(contenders)
                    for contender in contenders[shift:] + contenders[:shift]:
                        figures = run_child(arguments, document, operation, contender, scratch, round_number == 0)
                        runs[contender].append(figures)
                        if arguments.verbose:
                            shown = (f"{figures['seconds']:.4f} s, peak {figures['peak'] / 2**20:.0f} MB"
                                     if figures.get("ok") else figures["error"])
                            print(f"  [{document.kind} {operation} round {round_number}] {contender}: {shown}",
                                  file=sys.stderr)
                rows = summarize(runs, baseline, document.size_bytes)
                print(format_table(document, operation, rows, baseline), flush=True)
                results["tables"].append({
                    "file": os.path.basename(document.path), "kind": document.kind,
                    "size_label": document.size_label, "repeat": arguments.repeat, "bytes": document.size_bytes,
                    "op": operation, "baseline": baseline, "root_tag": document.root_tag,
                    "search_tag": document.search_tag, "rows": rows, "raw": runs})
                if arguments.json_out:  # saved as it goes: a long run survives an interruption
                    write_json(arguments.json_out, results)
    info["loadavg_end"] = os.getloadavg()
    if arguments.json_out:
        write_json(arguments.json_out, results)
    failed = any(not figures.get("ok") for table in results["tables"] for rounds in table["raw"].values()
                 for figures in rounds)
    return 1 if failed else 0


def write_json(path, results):
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(results, handle, indent=1)
        handle.write("\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kinds", help=f"generated documents: comma separated, of {', '.join(corpus.KINDS)}; or all")
    parser.add_argument("--sizes", default="20MB", help="sizes of the generated documents (default 20MB)")
    parser.add_argument("--corpus-dir", default=corpus.DEFAULT_DIRECTORY,
                        help=f"where the generated documents are kept (default {corpus.DEFAULT_DIRECTORY})")
    parser.add_argument("--file", action="append", help="an XML file to run (repeatable)")
    parser.add_argument("--root-tag", help="for --file: the element to read (default: the first)")
    parser.add_argument("--search-tag", help="for --file: the name to search (default: the most frequent)")
    parser.add_argument("--ops", default="parse-str,parse-file,serialize,to-dict",
                        help=f"comma separated, of {', '.join(OPERATIONS)} (default: the README's four)")
    parser.add_argument("--contenders", help="only these (comma separated); default: every installed one")
    parser.add_argument("--baseline", help="the contender ratios are taken to (default: per operation)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds of fresh processes (default 3)")
    parser.add_argument("--vorlane-path", help="a directory holding the vorlane module to measure, put first "
                                               "on the children's path (default: the installed one)")
    parser.add_argument("--timeout", type=float, default=900, help="seconds per child (default 900)")
    parser.add_argument("--json-out", help="write the machine, the tables and the raw figures as JSON")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every child's figures")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--op", help=argparse.SUPPRESS)
    parser.add_argument("--contender", help=argparse.SUPPRESS)
    parser.add_argument("--scratch", help=argparse.SUPPRESS)
    parser.add_argument("--count", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args(argv)
    if arguments.child:
        return child_main(arguments)
    return main_parent(arguments)


if __name__ == "__main__":
    sys.exit(main())
