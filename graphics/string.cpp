// Module string: not yet written.
