// Per-thread buffers with thread-specific data. Each worker formats its log
// lines into a buffer of its own, found through one shared slot, so that
// logging takes no lock. The slot's end-of-thread routine hands each
// buffer to the shared log and frees it when its thread ends, however the
// thread ends: one worker returns, one ends through Port_ThrThread::exit.
// Every line must reach the log exactly once, and every buffer be freed.

#include <Port_ThrGuard.h>
#include <Port_ThrMutex.h>
#include <Port_ThrThread.h>
#include <Port_ThrThreadDataHelper.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kWorkers = 4;
const int kLinesPerWorker = 500;

// The shared log: written only by the end-of-thread routine.
Port_ThrMutex* gLogMutex = nullptr;
std::vector<std::string>* gLog = nullptr;  // guarded by gLogMutex
int gBuffersFlushed = 0;                   // guarded by gLogMutex

struct Buffer {
    std::string text;
    int lines = 0;
};

// Called by the native library when a thread that holds a buffer ends.
void FlushBuffer(void* value)
{
    Buffer* buffer = static_cast<Buffer*>(value);
    {
        Port_ThrGuard<Port_ThrMutex> guard(gLogMutex);
        std::size_t start = 0;
        for (std::size_t end; (end = buffer->text.find('\n', start)) != std::string::npos; start = end + 1)
            gLog->push_back(buffer->text.substr(start, end - start));
        ++gBuffersFlushed;
    }
    delete buffer;
}

Port_ThrThreadDataHelper* gBuffers = nullptr;

// The calling thread's buffer, made on first use.
Buffer& ThisThreadsBuffer()
{
    Buffer* buffer = static_cast<Buffer*>(gBuffers->getData());
    if (buffer == nullptr) {
        buffer = new Buffer;
        gBuffers->setData(buffer);
    }
    return *buffer;
}

void Log(int worker, int line)
{
    Buffer& buffer = ThisThreadsBuffer();
    buffer.text += "worker " + std::to_string(worker) + " line " + std::to_string(line) + "\n";
    ++buffer.lines;
}

struct Worker {
    int index;
    Port_ThrThread* thread;  // set before the worker may end
    Port_ThrMutex started;   // held by main until `thread` is set
};

void* Work(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    for (int line = 0; line < kLinesPerWorker; ++line)
        Log(worker->index, line);
    if (worker->index % 2 == 1) {
        // Wait until main has stored the thread object, then end through it.
        Port_ThrGuard<Port_ThrMutex> guard(&worker->started);
        Port_ThrThread* self = worker->thread;
        self->exit(worker);
    }
    return nullptr;
}

}  // namespace

int main()
{
    Port_ThrMutex logMutex;
    std::vector<std::string> log;
    gLogMutex = &logMutex;
    gLog = &log;

    try {
        Port_ThrThreadDataHelper buffers(FlushBuffer);
        gBuffers = &buffers;

        // The main thread logs too; its buffer is flushed by hand, since the
        // routine runs only when a thread ends.
        Log(-1, 0);

        Worker workers[kWorkers];
        for (int w = 0; w < kWorkers; ++w) {
            workers[w].index = w;
            workers[w].started.lock();
            workers[w].thread = new Port_ThrThread(Work, &workers[w]);
            workers[w].started.unlock();
        }
        int exitedThroughExit = 0;
        for (Worker& worker : workers) {
            if (worker.thread->join() == &worker)
                ++exitedThroughExit;
            delete worker.thread;
        }

        Buffer* mine = static_cast<Buffer*>(buffers.getData());
        buffers.setData(nullptr);
        FlushBuffer(mine);

        const std::size_t expected = kWorkers * kLinesPerWorker + 1;
        std::printf("%zu lines logged, %d buffers flushed, %d workers ended through exit()\n", log.size(),
                    gBuffersFlushed, exitedThroughExit);
        if (log.size() != expected || gBuffersFlushed != kWorkers + 1 || exitedThroughExit != kWorkers / 2)
            return 1;
    } catch (Port_ThrException::Exception e) {
        std::printf("failure %d\n", static_cast<int>(e));
        return 1;
    }

    // Each worker's lines arrived complete and in order.
    std::vector<int> next(kWorkers, 0);
    for (const std::string& line : log) {
        int worker = 0;
        int number = 0;
        if (std::sscanf(line.c_str(), "worker %d line %d", &worker, &number) != 2)
            return 1;
        if (worker < 0)
            continue;
        if (worker >= kWorkers || number != next[worker]++) {
            std::printf("out of order: %s\n", line.c_str());
            return 1;
        }
    }
    std::printf("every line reached the log once, in order\n");
    return 0;
}
