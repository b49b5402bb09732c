#ifndef PORT_THRTHREADID_H
#define PORT_THRTHREADID_H

// An abstract, comparable and printable identity of a thread. Obtain one for
// the calling thread from getID(), or for a thread object from
// Port_ThrThread::getID(); the handle owns the identifier. Identifiers are
// immutable and may be read from any thread. Port_ThrThread::Identity is the
// same thread number as a value: no allocation, ordered and hashed.

#include <memory>

#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

class KYR_PORTABILITY_API Port_ThrThreadID {
public:
    // Identifiers come from getID(); derived classes construct the base.
    Port_ThrThreadID() {}
    Port_ThrThreadID(const Port_ThrThreadID&) {}
    virtual ~Port_ThrThreadID();

    // Writes the thread's operating-system thread number in decimal with a
    // terminating zero. Returns eOk, or eBadBuffer when `buffer` is null or
    // `size` is below 12 (nothing is written then) or the text did not fit.
    virtual int asString(char* buffer, unsigned int size) = 0;

    // True when `other` identifies the same thread and is of the same
    // concrete class.
    virtual bool equal(const Port_ThrThreadID& other) const = 0;
    virtual bool operator==(const Port_ThrThreadID& other) const = 0;

    // The opposite of ==, through the virtual table.
    bool operator!=(const Port_ThrThreadID& other) const { return !(*this == other); }

    // The calling thread's identifier. Throws std::bad_alloc when memory
    // runs out.
    static std::unique_ptr<Port_ThrThreadID> getID();

private:
    Port_ThrThreadID& operator=(const Port_ThrThreadID&) = delete;
};

#endif  // PORT_THRTHREADID_H
