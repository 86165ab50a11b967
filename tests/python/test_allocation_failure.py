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


def sweep_case(workload, sticky, document="catalogue", slow=False):
    marks = [pytest.mark.slow] if slow else []
    mode = "sticky" if sticky else "one-shot"
    return pytest.param(workload, sticky, document, marks=marks, id=f"{workload}-{mode}-{document}")


EVERY_WORKLOAD = [sweep_case(workload, sticky) for sticky in (False, True) for workload in WORKLOADS]


@pytest.mark.parametrize("workload, sticky, document", EVERY_WORKLOAD)
def test_every_allocation_of_a_call_fails_cleanly(allocator, workload, sticky, document):
    assert swept(allocator, workload, sticky, document) > 0


# Larger documents for the node builders. Each sweep must meet at least the node
# arena's header and each of its chunks (four for many-chunks).
NODE_BUILDING = [
    sweep_case(workload, sticky, document, slow=workload == "from_dict" and document == "many-chunks")
    for document in ("records", "chain", "wide-maps", "many-chunks")
    for workload in ("read_string", "from_dict")
    for sticky in (False, True)
]


@pytest.mark.parametrize("workload, sticky, document", NODE_BUILDING)
def test_node_building_fails_cleanly_for_every_allocation(allocator, workload, sticky, document):
    assert swept(allocator, workload, sticky, document) >= (4 if document == "many-chunks" else 2)
