// Module ladder2c: the scan's output and input passes over the variable table.

#include "panel/frames.h"

namespace {

// A pulse writes locally (var_set) or as data to be written out.
void pulse_write(Var* var, int32_t value)
{
    if ((var->Flags & VAR_PULSE_LOCAL) != 0)
        var_set(var, value);
    else
        var_set_write_data(var, value);
}

void pulse_step(Var* var)
{
    const bool set = var->Value != 0;
    switch (var->Type) {
    case VAR_PULSE_HIGH:
        pulse_write(var, set ? 0 : 1);
        var->Previous = set ? 1 : 0;
        if (set) var->Type = VAR_PULSE_HIGH_END;
        break;
    case VAR_PULSE_LOW:
        pulse_write(var, set ? 0 : 1);
        var->Previous = set ? 1 : 0;
        if (!set) var->Type = VAR_PULSE_LOW_END;
        break;
    case VAR_PULSE_HIGH_END:
        // Held away from its end value, a local pulse is pulled back to it.
        if (!set)
            var->Type = VAR_PLAIN;
        else if ((var->Flags & VAR_PULSE_LOCAL) != 0)
            var_set_write_data(var, 0);
        break;
    case VAR_PULSE_LOW_END:
        if (set)
            var->Type = VAR_PLAIN;
        else if ((var->Flags & VAR_PULSE_LOCAL) != 0)
            var_set_write_data(var, 1);
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" {

int32_t default_output_pass(Var* const* table, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) table[i]->Previous = table[i]->Value;
    for (int32_t i = 0; i < count; ++i)
        if (var_is_dirty(table[i]) != 0) var_display(table[i]);
    for (int32_t i = 0; i < count; ++i) pulse_step(table[i]);
    return 0;
}

int32_t default_output(int32_t) { return default_output_pass(__var_table, __var_count()); }

int32_t default_input(int32_t) { return 0; }

}  // extern "C"
