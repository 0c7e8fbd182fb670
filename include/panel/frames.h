// Application frames: frame manager, tick scheduling, the monitor frame, the
// ladder scan and its variable table.
#pragma once

#include "panel/widget.h"

extern "C" {

// Frame manager.
extern uint32_t g_TimerTicksCount;
extern int32_t _CurrentFrame;
void hmi_TimerTrigger(void);
uint32_t default_timer_proc(Widget* widget, uint32_t message, uint32_t param1, uint32_t param2);
void hmi_GotoFrame(int32_t frame);
void _frame0(void);
void FreeCurrentFrame(void);
void _frame1(void);

// Frame 1: the analog-input monitor.
extern CanvasWidget CanvasFrame1;
extern CanvasWidget Year4;
extern CanvasWidget Month5;
extern CanvasWidget Day6;
extern CanvasWidget Week7;
extern CanvasWidget Hour8;
extern CanvasWidget Minute9;
extern CanvasWidget Second10;
extern TimerWidget Timer11;
extern int32_t NetID;
extern int32_t addr;
extern int32_t ch_count;
extern uint16_t AI_value[7];
extern uint32_t h;
extern CanvasWidget* date_time[7];
void InitWidget1(void);
void FreeWidget1(void);
void Frame12OnCreate(void);
void Frame12OnDestroy(void);
void OnFrame12Paint(Widget* widget, GrContext* context);
void Timer11OnExecute(Widget* widget);

// Ladder scan and variable table.
struct Var;
typedef void (*tVarDisplayFn)(Var* var);

struct Var {
    int32_t Value;
    int32_t Previous;
    uint8_t Reserved;  // read and written by no operation
    uint8_t Dirty;
    uint8_t Type;
    uint8_t Flags;
    tVarDisplayFn OnDisplay;
};

enum : uint8_t {
    VAR_WRITE_PENDING = 0x1,
    VAR_PULSE_LOCAL = 0x2,
};

enum : uint8_t {
    VAR_PLAIN = 0,
    VAR_PULSE_HIGH = 1,
    VAR_PULSE_LOW = 2,
    VAR_PULSE_HIGH_END = 11,
    VAR_PULSE_LOW_END = 12,
};

extern Var* __var_table[];
extern int32_t table_init_flag;
int32_t __var_count(void);
void var_table_init(void);
int32_t ladder_main(int32_t arg);
int32_t ladder_tamsel_ldx(void);
int32_t default_output(int32_t arg);
// The output pass of default_output over the first `count` entries of
// `table`: Previous from Value, display of dirty entries, pulse steps.
int32_t default_output_pass(Var* const* table, int32_t count);
int32_t default_input(int32_t arg);
void var_set(Var* var, int32_t value);
void var_set_write_data(Var* var, int32_t value);
uint32_t var_is_dirty(Var* var);
void var_display(Var* var);

}  // extern "C"

PANEL_ASSERT_TARGET_SIZE(Var, 16);
PANEL_ASSERT_TARGET_OFFSET(Var, Dirty, 9);
PANEL_ASSERT_TARGET_OFFSET(Var, OnDisplay, 12);
