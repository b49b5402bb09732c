// Port_ThrBarrier family: not written yet.
