// Shared frame of the memory-model harnesses: one harness per lock-free
// protocol of the library, each mirroring the atomic operations of its unit
// in the same order and with the same memory orders. A harness function
// that follows a function of the code carries `// mirrors FILE FUNCTION`
// on the line above it: scripts/harness_check.py, run by the test suite,
// then requires its operations on the atomics it touches to be the code's
// (verify/atomics lists the code's atomics that no harness follows).
// Built with KYR_FAULTY, a harness weakens the one step named in its file,
// and the checker must then report the violation the harness names; built
// without, it must report none. The program's status says whether the
// checker's verdict was the expected one.
#ifndef KYR_VERIFY_RELACY_HARNESS_H
#define KYR_VERIFY_RELACY_HARNESS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
//
// What a load may read: the checker keeps the last three stores of each
// atomic. A load that is not part of a read-modify-write reads the latest
// store the memory model lets it see or, where the model allows an older
// one, the store before it: one store back under the full search and the
// context bound, up to two back under the random scheduler. A
// read-modify-write always reads the latest. A fault that needs a load to
// read further back is outside the exhaustive searches; the random runs
// reach two back.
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

// The random runs of scripts/relacy_check.sh: `harness random` explores this
// many random interleavings instead of the harness's own exploration.
const rl::iteration_t kRandomIterations = 200000;

template <class Test>
int RunHarness(Exploration how, int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "random") == 0)
        how = Random(kRandomIterations);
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
