"""Allocation failure: a failing allocator (failing_allocator.c), preloaded into a
fresh interpreter that sends every object to malloc, fails the Nth allocation of a
call for every N in turn, either that one allocation (one-shot) or every one from
there on (sticky). Each call must give its right result or a MemoryError (never a
PanicException, another exception or a crash), leave the reference counts of what
it was given as they were, and write nothing to stderr. Nodes live in chunks taken
from the raw allocator, so reads and from_dict meet failures there as well."""
import json
import os

import pytest

import failing_allocator
from failing_allocator import WORKLOADS


@pytest.fixture(scope="session")
def allocator(tmp_path_factory):
    library = failing_allocator.build(str(tmp_path_factory.mktemp("failing-allocator")))
    if library is None:
        pytest.skip("no C compiler to build the failing allocator with")
    return library


def swept(allocator, workload, sticky, document="catalogue"):
    """The number of calls that met an injected failure, once the child interpreter
    has run to its end, found no problem and written nothing to stderr."""
    completed = failing_allocator.run_sweep(allocator, workload, sticky, document)
    assert completed.returncode == 0, f"status {completed.returncode}: {completed.stderr[-3000:]}"
    assert completed.stderr == ""
    outcome = json.loads(completed.stdout)
    assert outcome["problems"] == []
    return outcome["failed_calls"]


# Sticky sweeps that fail outside the calls' own error handling, for these reasons.
# Neither holds under the sanitizers: their runtimes, preloaded, bring libstdc++ in
# at startup (so its thread-local state is allocated with the thread), and they
# serve operator new themselves, past the failing allocator.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
THREAD_LOCAL = (
    "status 127, 'cannot allocate memory for thread-local data': the C++ runtime allocates a thread's "
    "exception state at its first throw, which cannot succeed once every allocation fails"
)
READ_TEARDOWN = (
    "a failed read's teardown of its unpublished nodes needs memory; without it the document stays "
    "alive, and so does the input str, one reference higher per failed read"
)
# The getters report every failure as a value and never throw.
NEVER_THROW = {"name", "text", "attrs", "children"}


def sweep_case(workload, sticky, document="catalogue", reasons=(), slow=False):
    marks = [pytest.mark.xfail(not SANITIZED, strict=True, reason="; ".join(reasons))] if reasons else []
    if slow:
        marks.append(pytest.mark.slow)
    mode = "sticky" if sticky else "one-shot"
    return pytest.param(workload, sticky, document, marks=marks, id=f"{workload}-{mode}-{document}")


EVERY_WORKLOAD = [sweep_case(workload, False) for workload in WORKLOADS] + [
    sweep_case(workload, True, reasons=() if workload in NEVER_THROW else (THREAD_LOCAL,))
    for workload in WORKLOADS
]


@pytest.mark.parametrize("workload, sticky, document", EVERY_WORKLOAD)
def test_every_allocation_of_a_call_fails_cleanly(allocator, workload, sticky, document):
    assert swept(allocator, workload, sticky, document) > 0


# Larger documents for the node builders. Each sweep must meet at least the node
# arena's header and each of its chunks (four for many-chunks).
NODE_BUILDING = [
    sweep_case(workload, sticky, document, reasons=reasons, slow=workload == "from_dict" and document == "many-chunks")
    for document in ("records", "chain", "wide-maps", "many-chunks")
    for workload in ("read_string", "from_dict")
    for sticky, reasons in [
        (False, ()),
        (True, (THREAD_LOCAL, READ_TEARDOWN) if workload == "read_string" and document in ("records", "many-chunks")
         else (THREAD_LOCAL,)),
    ]
]


@pytest.mark.parametrize("workload, sticky, document", NODE_BUILDING)
def test_node_building_fails_cleanly_for_every_allocation(allocator, workload, sticky, document):
    assert swept(allocator, workload, sticky, document) >= (4 if document == "many-chunks" else 2)
