// ThreadSanitizer suppressions for this test binary.
//
// libstdc++ 12's std::atomic<std::shared_ptr<T>>::load releases its internal lock bit with a
// relaxed operation, so ThreadSanitizer sees no order between a load's read of the stored
// pointer and the next store's write of it. On x86-64 the locked instruction that releases
// the bit is a full barrier and GCC does not move memory accesses across it, so the report is
// about the library's annotation, not about our code; only frames inside that class match.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }
