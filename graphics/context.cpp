// Module context: not yet written.
