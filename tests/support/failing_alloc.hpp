#pragma once
// Running out of memory at will: while an AllocationsFail lives, every
// operator new on the thread that made it throws std::bad_alloc (other
// threads allocate as usual). The test executable that uses it links
// support/failing_alloc.cpp, which replaces the global operator new and
// delete.

namespace zoduraz::testing {

class AllocationsFail {
public:
    AllocationsFail();
    ~AllocationsFail();
    AllocationsFail(const AllocationsFail&) = delete;
    AllocationsFail& operator=(const AllocationsFail&) = delete;

private:
    bool before_;
};

}  // namespace zoduraz::testing
