// Module timer: not yet written.
