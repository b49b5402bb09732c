// A bounded producer/consumer queue on one mutex and two conditions.
// Producers block while the queue is full; consumers block while it is
// empty, but with a timed wait, so that a consumer notices when the
// producers have gone quiet instead of waiting forever. Every item must be
// consumed exactly once.

#include <Port_ThrCondition.h>
#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <Port_ThrThread.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

namespace {

const int kProducers = 3;
const int kConsumers = 2;
const int kItemsPerProducer = 2000;
const std::size_t kCapacity = 16;

class BoundedQueue {
public:
    BoundedQueue() : mNotFull(&mMutex), mNotEmpty(&mMutex) {}

    void push(int item)
    {
        Port_ThrGuard<Port_ThrMutex> guard(&mMutex);
        while (mItems.size() == kCapacity)
            mNotFull.wait();
        mItems.push_back(item);
        mNotEmpty.signal();
    }

    // No more items will come: wakes every consumer so that it can drain
    // the queue and stop.
    void close()
    {
        Port_ThrGuard<Port_ThrMutex> guard(&mMutex);
        mClosed = true;
        mNotEmpty.broadcast();
    }

    // Takes the next item into `item`. Returns false once the queue is
    // closed and empty. Each wait is bounded by `patienceMs`; `idle` counts
    // the waits that timed out.
    bool pop(int& item, unsigned int patienceMs, int& idle)
    {
        Port_ThrGuard<Port_ThrMutex> guard(&mMutex);
        while (mItems.empty() && !mClosed) {
            if (mNotEmpty.timedWait(patienceMs) == Port_ThrStatus::eTimedOut)
                ++idle;
        }
        if (mItems.empty())
            return false;
        item = mItems.front();
        mItems.pop_front();
        mNotFull.signal();
        return true;
    }

private:
    Port_ThrMutex mMutex;
    Port_ThrCondition mNotFull;   // producers wait here
    Port_ThrCondition mNotEmpty;  // consumers wait here
    std::deque<int> mItems;       // guarded by mMutex
    bool mClosed = false;         // guarded by mMutex
};

struct Producer {
    BoundedQueue* queue;
    int first;  // produces first, first + 1, ... first + kItemsPerProducer - 1
};

struct Consumer {
    BoundedQueue* queue = nullptr;
    std::vector<int> received;
    int idle = 0;
};

void* Produce(void* argument)
{
    const Producer* producer = static_cast<const Producer*>(argument);
    for (int i = 0; i < kItemsPerProducer; ++i) {
        // Halfway through, every source stalls for a while, as slow ones
        // do: the consumers' waits time out meanwhile, and they keep going.
        if (i == kItemsPerProducer / 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        producer->queue->push(producer->first + i);
    }
    return nullptr;
}

void* Consume(void* argument)
{
    Consumer* consumer = static_cast<Consumer*>(argument);
    int item = 0;
    while (consumer->queue->pop(item, 50, consumer->idle))
        consumer->received.push_back(item);
    return nullptr;
}

}  // namespace

int main()
{
    BoundedQueue queue;
    Producer producers[kProducers];
    Consumer consumers[kConsumers];
    std::vector<Port_ThrThread*> producerThreads;
    std::vector<Port_ThrThread*> consumerThreads;
    try {
        for (int c = 0; c < kConsumers; ++c) {
            consumers[c].queue = &queue;
            consumerThreads.push_back(new Port_ThrThread(Consume, &consumers[c]));
        }
        for (int p = 0; p < kProducers; ++p) {
            producers[p] = Producer{&queue, p * kItemsPerProducer};
            producerThreads.push_back(new Port_ThrThread(Produce, &producers[p]));
        }
        for (Port_ThrThread* t : producerThreads)
            t->join();
        queue.close();
        for (Port_ThrThread* t : consumerThreads)
            t->join();
    } catch (Port_ThrException::Exception e) {
        std::printf("thread failure %d\n", static_cast<int>(e));
        return 1;
    }
    for (Port_ThrThread* t : producerThreads)
        delete t;
    for (Port_ThrThread* t : consumerThreads)
        delete t;

    // Every item exactly once, and each consumer saw one producer's items in
    // the order they were produced.
    const int total = kProducers * kItemsPerProducer;
    std::vector<int> seen(total, 0);
    bool ordered = true;
    for (const Consumer& consumer : consumers) {
        std::vector<int> last(kProducers, -1);
        for (int item : consumer.received) {
            if (item < 0 || item >= total)
                return 1;
            ++seen[item];
            const int producer = item / kItemsPerProducer;
            ordered = ordered && item > last[producer];
            last[producer] = item;
        }
        std::printf("consumer took %zu items, timed out %d times while waiting\n", consumer.received.size(),
                    consumer.idle);
    }
    for (int count : seen) {
        if (count != 1) {
            std::printf("an item was consumed %d times\n", count);
            return 1;
        }
    }
    if (!ordered) {
        std::printf("items of one producer arrived out of order\n");
        return 1;
    }
    std::printf("%d items, each consumed once\n", total);
    return 0;
}
