#ifndef PORT_THRTHREADDATAHELPER_H
#define PORT_THRTHREADDATAHELPER_H

// One slot of thread-specific data: every thread sees its own pointer in it,
// null until it stores one. Wraps one native key, created and deleted with
// the object. Optionally, a routine is called with a thread's non-null value
// when that thread ends. Not polymorphic: do not derive from it.

#include "Port_ThrExport.h"
#include "Port_ThrStatus.h"

class Port_ThrThreadDataHelperImp;

class KYR_PORTABILITY_API Port_ThrThreadDataHelper {
public:
    // Both throw Port_ThrException::eKeyCreate when the native key cannot be
    // created, std::bad_alloc when memory runs out; nothing stays allocated.
    Port_ThrThreadDataHelper();

    // `destructor` is called once with each thread's non-null value when
    // that thread ends, never for null; on Windows winpthreads calls it with
    // null too, for a thread that stored null, so there it must accept null.
    explicit Port_ThrThreadDataHelper(void (*destructor)(void*));

    // Values that threads still hold are not passed to the routine.
    ~Port_ThrThreadDataHelper();

    // The calling thread's value; null if it never stored one.
    void* getData();

    // Stores `value` for the calling thread. Throws eKeySet when the native
    // store fails.
    void setData(const void* value);

private:
    Port_ThrThreadDataHelper(const Port_ThrThreadDataHelper&) = delete;
    Port_ThrThreadDataHelper& operator=(const Port_ThrThreadDataHelper&) = delete;

    Port_ThrThreadDataHelperImp* mpImp;
};

#endif  // PORT_THRTHREADDATAHELPER_H
