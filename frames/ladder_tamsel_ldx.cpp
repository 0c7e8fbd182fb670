// Module ladder_tamsel_ldx: not yet written.
