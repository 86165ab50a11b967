// The cyclic garbage collector around a call that builds a tree of new containers:
// paused while the call builds, and, for a large tree, the tree's containers moved
// into the oldest generation afterwards. Requires the interpreter lock.
//
// Why the move: the interpreter counts every container allocation towards its next
// young collection, paused or not, and a young collection walks every tracked
// container of the young generation. Left there, the containers of a large tree
// would be walked by the caller's first allocation after the call (and again by
// the next middle collection), although every one of them is reachable from the
// result. Tracking them only at the end would change nothing: the count grows when
// an object is allocated, and tracking links it into the young generation all the
// same. The one public way to move objects between generations without walking them
// is gc.freeze() followed by gc.unfreeze(), which put every tracked object into the
// oldest generation (two list splices) and set the allocation count back to zero.
// It moves the program's young objects too; so that those are not spared the
// collections they would have had, the young and middle generations are collected
// first, before the tree is built.
#pragma once

#include <Python.h>

#include "py/call_error.hpp"

namespace vorlane {

// Pauses the collector for its scope and puts back the state it found on every exit.
class CollectorPause {
public:
    CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// Before a CollectorPause, for a call about to build many containers: collects the
// young and middle generations (which runs the finalizers of what they free), so
// that the objects allocated from here on are the call's own. True when the call
// should then hand them to promote_young_objects; false, and nothing done, when the
// collector is disabled (the program chose to have no collections) or the program
// has frozen objects (gc.freeze), which promote_young_objects would thaw (CPython
// 3.12 freezes tuples of its own at startup, so there this is always false). The
// program's frozen objects are asked about once: after a first yes, the answer
// stays false for the life of the interpreter. The interpreter's error otherwise.
[[nodiscard]] CallResult<bool> clear_young_generations_for_build();

// After clear_young_generations_for_build said true and the build succeeded: moves
// every tracked object of the young and middle generations, the build's containers,
// into the oldest one without walking them, and sets the count of allocations
// towards the next young collection back to zero. The interpreter's error when the
// gc module's functions cannot be reached (nothing is moved then).
[[nodiscard]] CallResult<bool> promote_young_objects();

}  // namespace vorlane
