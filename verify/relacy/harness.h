// Shared frame of the memory-model harnesses: one harness per lock-free
// protocol of the library, each mirroring the atomic operations of its unit
// in the same order and with the same memory orders. Built with KYR_FAULTY,
// a harness weakens the one step named in its file, and the checker must
// then report the violation the harness names; built without, it must report
// none. The program's status says whether the checker's verdict was the
// expected one.
#ifndef KYR_VERIFY_RELACY_HARNESS_H
#define KYR_VERIFY_RELACY_HARNESS_H

#include <cstdio>
#include <cstdlib>

#include <relacy/relacy.hpp>

#ifdef KYR_FAULTY
#define KYR_EXPECT(violation) (violation)
#define KYR_PICK(sound, faulty) (faulty)
#else
#define KYR_EXPECT(violation) (rl::test_result_success)
#define KYR_PICK(sound, faulty) (sound)
#endif

// How a harness is explored: every interleaving (full search, for the
// smallest), every interleaving with at most `bound` preemptions (context
// bound), or `iterations` random interleavings with a fixed seed.
struct Exploration {
    rl::scheduler_type_e mScheduler;
    unsigned mBound;
    rl::iteration_t mIterations;
};

inline Exploration FullSearch()
{
    return Exploration{rl::sched_full, 0, 0};
}

inline Exploration ContextBound(unsigned bound)
{
    return Exploration{rl::sched_bound, bound, 0};
}

inline Exploration Random(rl::iteration_t iterations)
{
    return Exploration{rl::sched_random, 0, iterations};
}

template <class Test>
int RunHarness(Exploration how)
{
    rl::test_params params;
    params.search_type = how.mScheduler;
    if (how.mScheduler == rl::sched_bound)
        params.context_bound = how.mBound;
    if (how.mIterations != 0)
        params.iteration_count = how.mIterations;
    const bool expected = rl::simulate<Test>(params);
    std::printf("verdict: %s, %s\n", rl::test_result_str(params.test_result),
                expected ? "as expected" : "NOT as expected");
    // The checker's own objects are not torn down cleanly at exit on every
    // build; the verdict is all that is left to report.
    std::fflush(stdout);
    std::_Exit(expected ? EXIT_SUCCESS : EXIT_FAILURE);
}

#endif
