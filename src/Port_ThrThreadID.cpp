// Port_ThrThreadID family: not written yet.
