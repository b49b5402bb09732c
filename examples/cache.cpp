// A read-mostly cache on the reader-writer lock. Many readers look entries
// up under a shared hold; one refresher rewrites the whole table now and
// then under an exclusive hold. Writer precedence (the default) keeps the
// refresher from starving behind a steady stream of readers. Readers must
// never see a half-refreshed table.

#include <Port_ThrReaderWriterLock.h>
#include <Port_ThrThread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

const int kEntries = 64;
const int kReaders = 4;
const int kLookupsPerReader = 20000;
const int kRefreshes = 200;

// Each entry holds the generation that wrote it and a value derived from it,
// so that a reader can tell a torn table from a consistent one.
struct Entry {
    int generation;
    long value;
};

long ValueOf(int key, int generation)
{
    return static_cast<long>(key) * 1000003L + generation;
}

class Cache {
public:
    Cache() : mTable(kEntries)
    {
        for (int key = 0; key < kEntries; ++key)
            mTable[key] = Entry{0, ValueOf(key, 0)};
    }

    // Copies the entry for `key` out under a shared hold.
    bool lookup(int key, Entry& out)
    {
        if (mLock.readLock() != Port_ThrStatus::eOk)
            return false;
        out = mTable[key];
        // The first entry was written first by the refresher: while the
        // shared hold lasts, it must belong to the same generation.
        const bool consistent = mTable[0].generation == out.generation;
        mLock.readUnlock();
        return consistent;
    }

    // Rewrites every entry under the exclusive hold.
    bool refresh(int generation)
    {
        if (mLock.writeLock() != Port_ThrStatus::eOk)
            return false;
        for (int key = 0; key < kEntries; ++key)
            mTable[key] = Entry{generation, ValueOf(key, generation)};
        return mLock.writeUnlock() == Port_ThrStatus::eOk;
    }

private:
    Port_ThrReaderWriterLock mLock;
    std::vector<Entry> mTable;  // guarded by mLock
};

struct Reader {
    Cache* cache;
    unsigned int seed;
    long lookups = 0;
    long torn = 0;
    int newestSeen = 0;
};

struct Refresher {
    Cache* cache;
    std::atomic<bool>* readersDone;
    int refreshes = 0;
    bool failed = false;
};

void* Read(void* argument)
{
    Reader* reader = static_cast<Reader*>(argument);
    for (int i = 0; i < kLookupsPerReader; ++i) {
        reader->seed = reader->seed * 1103515245u + 12345u;
        const int key = static_cast<int>((reader->seed >> 8) % kEntries);
        Entry entry{};
        const bool consistent = reader->cache->lookup(key, entry);
        ++reader->lookups;
        if (!consistent || entry.value != ValueOf(key, entry.generation))
            ++reader->torn;
        if (entry.generation > reader->newestSeen)
            reader->newestSeen = entry.generation;
    }
    return nullptr;
}

void* Refresh(void* argument)
{
    Refresher* refresher = static_cast<Refresher*>(argument);
    // Refresh at least kRefreshes times, and go on while readers still read
    // so that every reader meets refreshes. The pause paces the refresher
    // as a real one would be paced; correctness does not depend on it.
    for (int generation = 1; generation <= kRefreshes || !refresher->readersDone->load(); ++generation) {
        if (!refresher->cache->refresh(generation)) {
            refresher->failed = true;
            break;
        }
        refresher->refreshes = generation;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return nullptr;
}

}  // namespace

int main()
{
    Cache cache;
    std::atomic<bool> readersDone(false);
    Refresher refresher{&cache, &readersDone};
    std::vector<Reader> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.push_back(Reader{&cache, 17u * static_cast<unsigned int>(r) + 1u});

    try {
        Port_ThrThread refresherThread(Refresh, &refresher);
        std::vector<Port_ThrThread*> readerThreads;
        for (Reader& reader : readers)
            readerThreads.push_back(new Port_ThrThread(Read, &reader));
        for (Port_ThrThread* t : readerThreads) {
            t->join();
            delete t;
        }
        readersDone.store(true);
        refresherThread.join();
    } catch (Port_ThrException::Exception e) {
        std::printf("thread failure %d\n", static_cast<int>(e));
        return 1;
    }

    long torn = 0;
    for (const Reader& reader : readers) {
        torn += reader.torn;
        std::printf("reader: %ld lookups, newest generation seen %d\n", reader.lookups, reader.newestSeen);
    }
    std::printf("refresher: %d refreshes\n", refresher.refreshes);

    // After the last refresh every entry belongs to its generation.
    Entry entry{};
    for (int key = 0; key < kEntries; ++key) {
        if (!cache.lookup(key, entry) || entry.generation != refresher.refreshes) {
            std::printf("entry %d is of generation %d after %d refreshes\n", key, entry.generation,
                        refresher.refreshes);
            return 1;
        }
    }
    if (refresher.failed || torn != 0 || refresher.refreshes < kRefreshes) {
        std::printf("failed: %ld torn reads, refresher failed: %d\n", torn, refresher.failed ? 1 : 0);
        return 1;
    }
    std::printf("no reader saw a half-refreshed table\n");
    return 0;
}
