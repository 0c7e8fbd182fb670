// Module ladder: not yet written.
