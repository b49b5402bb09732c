// A short tour: a producer hands numbers to a consumer through a condition,
// and the consumer gives up waiting once the producer is done.

#include <Port_ThrCondition.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <KYR_Portability_version.h>

#include <cstdio>
#include <deque>
#include <thread>

namespace {

// A producer thread queues squares while main takes them off; both touch the items and the closed
// flag only under the mutex, which a wait on the condition gives up meanwhile.
struct Queue {
    Port_ThrMutex mutex;
    Port_ThrCondition ready{&mutex};
    std::deque<int> items;
    bool closed = false;
};

void Produce(Queue& queue, int count)
{
    for (int i = 1; i <= count; ++i) {
        Port_ThrGuard<Port_ThrMutex> guard(&queue.mutex);
        queue.items.push_back(i * i);
        queue.ready.signal();
    }
    // Closing under the mutex keeps the broadcast from falling between the consumer's test of the
    // flag and its wait.
    Port_ThrGuard<Port_ThrMutex> guard(&queue.mutex);
    queue.closed = true;
    queue.ready.broadcast();
}

}  // namespace

int main()
{
    std::printf("%s\n%s\n", lib_KYR_Portability_SoftwareVersion, lib_KYR_Portability_Copyright);

    Queue queue;
    std::thread producer(Produce, std::ref(queue), 5);

    long sum = 0;
    int received = 0;
    queue.mutex.lock();
    for (;;) {
        while (queue.items.empty() && !queue.closed) {
            if (queue.ready.timedWait(1000) == Port_ThrStatus::eTimedOut)
                std::printf("still waiting...\n");
        }
        // Empty here implies closed, so items queued before closing are still consumed.
        if (queue.items.empty())
            break;
        const int item = queue.items.front();
        queue.items.pop_front();
        ++received;
        sum += item;
        std::printf("consumed %d\n", item);
    }
    queue.mutex.unlock();
    // A std::thread destroyed while joinable terminates the program.
    producer.join();

    std::printf("received %d items, sum %ld\n", received, sum);
    // 1 + 4 + 9 + 16 + 25 = 55.
    return (received == 5 && sum == 55) ? 0 : 1;
}
