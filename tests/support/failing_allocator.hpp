// The failing allocator of failing_allocator.c, for the C++ tests: the program that
// links vorlane_failing_allocator has its malloc and operator new (failing_new.cpp)
// go through it. Armed, it lets a number of requests through and fails the next one.
#pragma once

extern "C" {
// Arms the allocator: `allowed` requests from now on succeed, then the next one
// fails, and with `sticky` every one after it too, until failing_allocator_disarm.
void failing_allocator_arm(long allowed, int sticky);
// Disarms the allocator; returns how many requests it failed since it was armed.
long failing_allocator_disarm(void);
}

namespace vorlane::testing_support {

// Scope that arms the allocator to fail the one request after `successes` more
// successful ones, and disarms it on exit.
class AllocationFailure {
public:
    explicit AllocationFailure(long successes) noexcept { failing_allocator_arm(successes, 0); }
    ~AllocationFailure() { (void)failing_allocator_disarm(); }
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;
};

}  // namespace vorlane::testing_support
