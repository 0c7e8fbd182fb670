// Module _frame1: not yet written.
