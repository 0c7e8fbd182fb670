// Module hmi_i2c: not yet written.
