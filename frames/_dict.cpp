// Module _dict: not yet written.
