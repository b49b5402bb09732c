// Port_ThrRecursiveLock family: not written yet.
