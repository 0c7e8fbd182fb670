// Module ladder2c: not yet written.
