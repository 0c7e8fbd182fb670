// Module rectangle: not yet written.
