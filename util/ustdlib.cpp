// Module ustdlib: not yet written.
