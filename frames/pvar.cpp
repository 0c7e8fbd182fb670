// Module pvar: not yet written.
