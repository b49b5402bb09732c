// A group of workers smooths a ring of numbers in rounds. In each round
// every worker computes its slice of the next ring from the current one;
// nobody may start the next round before everyone has finished this one, and
// nobody may overwrite the current ring while others still read it. Two
// barriers per round enforce both, and the barrier is cyclic, so the same
// pair serves every round. The result must equal the sequential computation.

#include <Port_ThrBarrier.h>
#include <Port_ThrThread.h>

#include <cstdio>
#include <vector>

namespace {

const int kWorkers = 4;
const int kCells = 1024;
const int kRounds = 200;

struct Shared {
    std::vector<long> current;
    std::vector<long> next;
    Port_ThrBarrier computed{kWorkers};  // everyone has written `next`
    Port_ThrBarrier copied{kWorkers};    // everyone has copied it to `current`
};

long Smooth(const std::vector<long>& ring, int i)
{
    const int left = (i + kCells - 1) % kCells;
    const int right = (i + 1) % kCells;
    return (ring[left] + 2 * ring[i] + ring[right]) / 4 + (i % 7);
}

struct Worker {
    Shared* shared;
    int index;
    int failures = 0;
};

void* Work(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    Shared& shared = *worker->shared;
    const int begin = worker->index * kCells / kWorkers;
    const int end = (worker->index + 1) * kCells / kWorkers;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = begin; i < end; ++i)
            shared.next[i] = Smooth(shared.current, i);
        if (shared.computed.wait() != Port_ThrStatus::eOk)
            ++worker->failures;
        for (int i = begin; i < end; ++i)
            shared.current[i] = shared.next[i];
        if (shared.copied.wait() != Port_ThrStatus::eOk)
            ++worker->failures;
    }
    return nullptr;
}

}  // namespace

int main()
{
    Shared shared;
    shared.current.resize(kCells);
    shared.next.resize(kCells);
    for (int i = 0; i < kCells; ++i)
        shared.current[i] = (i * 7919L) % 10007;
    std::vector<long> expected = shared.current;

    std::vector<Worker> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.push_back(Worker{&shared, w});
    try {
        std::vector<Port_ThrThread*> threads;
        for (Worker& worker : workers)
            threads.push_back(new Port_ThrThread(Work, &worker));
        for (Port_ThrThread* t : threads) {
            t->join();
            delete t;
        }
    } catch (Port_ThrException::Exception e) {
        std::printf("thread failure %d\n", static_cast<int>(e));
        return 1;
    }

    std::vector<long> scratch(kCells);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kCells; ++i)
            scratch[i] = Smooth(expected, i);
        expected.swap(scratch);
    }

    int failures = 0;
    for (const Worker& worker : workers)
        failures += worker.failures;
    int wrong = 0;
    for (int i = 0; i < kCells; ++i)
        wrong += shared.current[i] != expected[i];
    std::printf("%d workers, %d rounds, %d barrier failures, %d cells differ from the sequential result\n", kWorkers,
                kRounds, failures, wrong);
    return (failures == 0 && wrong == 0) ? 0 : 1;
}
