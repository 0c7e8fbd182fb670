// Module pvar: the operations on one variable.

#include "panel/frames.h"

extern "C" {

// Dirty is set only on a real change: storing 5 over 5 leaves it as it was.
void var_set(Var* var, int32_t value)
{
    if (var->Value == value) return;
    var->Value = value;
    var->Dirty = 1;
}

void var_set_write_data(Var* var, int32_t value)
{
    if (var->Value == value) return;
    var->Value = value;
    // OR keeps the other flags; an equal value returned above, so it requests no write.
    var->Flags = static_cast<uint8_t>(var->Flags | VAR_WRITE_PENDING);
    var->Dirty = 1;
}

uint32_t var_is_dirty(Var* var) { return var->Dirty; }

void var_display(Var* var)
{
    // The callback is optional.
    if (var->OnDisplay != nullptr) var->OnDisplay(var);
}

}  // extern "C"
