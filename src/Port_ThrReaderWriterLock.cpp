// Port_ThrReaderWriterLock family: not written yet.
