// Module line: not yet written.
