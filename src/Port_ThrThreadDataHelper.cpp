// Port_ThrThreadDataHelper family: not written yet.
