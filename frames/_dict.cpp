// Module _dict: the project's variable table, empty in this project.

#include "panel/frames.h"

extern "C" {

constinit int32_t table_init_flag = 0;
constinit Var* __var_table[1] = {nullptr};

int32_t __var_count(void) { return 0; }

void var_table_init(void) { table_init_flag = 1; }

}  // extern "C"
