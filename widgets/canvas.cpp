// Module canvas: not yet written.
