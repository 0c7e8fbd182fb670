// Module fontcm14: not yet written.
