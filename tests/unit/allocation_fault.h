// A nothrow array allocation that fails on request, for the write buffer of
// an opening. The unit tests' own replacement of the nothrow operator new[];
// every other allocation is left as it is.
#ifndef QBX3172_TESTS_UNIT_ALLOCATION_FAULT_H
#define QBX3172_TESTS_UNIT_ALLOCATION_FAULT_H

namespace qbx3172_test {

// The next new (std::nothrow) T[n] on this thread yields nullptr.
void fail_next_nothrow_array();

} // namespace qbx3172_test

#endif // QBX3172_TESTS_UNIT_ALLOCATION_FAULT_H
