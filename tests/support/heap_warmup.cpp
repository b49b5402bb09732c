// The C++ runtime allocates some of its per-thread state on first use and
// keeps it for the thread's life: libc++abi, for one, allocates a thread's
// exception globals when the thread first throws. A test that counts live
// blocks around a throwing constructor would count that block as a leak of
// the library's, so the main thread throws once before any test runs.

namespace {

struct WarmUp {
    WarmUp()
    {
        try {
            throw 0;
        } catch (int) {
        }
    }
};

const WarmUp gWarmUp;

}  // namespace
