// Port_ThrThread family: not written yet.
