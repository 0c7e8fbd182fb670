"""Image variables by their type, the widget tree and the message queue, read
through the image's debug information."""

import pytest

import panelsim

# The monitor frame as _frame1 defines it: each widget in adding order with
# its kind, rectangle, text and style.
LABEL_STYLE = ["CANVAS_OUTLINE", "CANVAS_FILL", "CANVAS_TEXT", "CANVAS_TEXT_OPAQUE"]
MONITOR_FRAME = [
    ("CanvasFrame1", "Canvas", [0, 0, 319, 239], None, ["CANVAS_APP_DRAWN"]),
    ("Year4", "Canvas", [22, 39, 84, 65], "Year4", LABEL_STYLE),
    ("Month5", "Canvas", [93, 39, 155, 65], "Month5", LABEL_STYLE),
    ("Day6", "Canvas", [164, 39, 226, 65], "Day6", LABEL_STYLE),
    ("Week7", "Canvas", [235, 39, 297, 65], "Week7", LABEL_STYLE),
    ("Hour8", "Canvas", [52, 103, 114, 129], "Hour8", LABEL_STYLE),
    ("Minute9", "Canvas", [127, 103, 189, 129], "Minute9", LABEL_STYLE),
    ("Second10", "Canvas", [202, 103, 264, 129], "Second10", LABEL_STYLE),
    ("Timer11", "Timer", [0, 0, 31, 31], None, ["TIMER_ENABLED"]),
]


def test_the_monitors_widget_tree_is_its_frame_definition_and_follows_the_labels_text(monitor_image, slave):
    values = [2026, 12, 20, 0, 21, 5, 40000]
    with panelsim.Panel(monitor_image, com1=slave("--values", ",".join(map(str, values)))) as panel:
        root = panel.widgets()
        assert (root["name"], root["kind"], root["proc"]) == ("g_sRoot", "WidgetDefault", "WidgetDefaultMsgProc")
        shown = [(w["name"], w["kind"], w["rect"], w.get("text"), w["style"]) for w in root["children"]]
        assert shown == MONITOR_FRAME
        assert all(w["children"] == [] for w in root["children"])
        year = root["children"][1]
        assert year["proc"] == "CanvasMsgProc"
        assert year["colours"] == {"FillColour": "#FFFFFF", "OutlineColour": "#000000", "TextColour": "#000000"}
        assert year["fields"]["Font"] == "g_sFontCm14"

        panel.run(seconds=1.1)  # one timer period: the labels show the values
        texts = [w.get("text") for w in panel.widgets()["children"][1:8]]
        assert texts == [str(v) for v in values]
        assert panel.widgets()["children"][1]["fields"]["Text"] == "date_time_str"


def test_var_gives_each_variable_by_its_type(monitor_image, slave):
    values = [2026, 12, 20, 0, 21, 5, 40000]
    with panelsim.Panel(monitor_image, com1=slave("--values", ",".join(map(str, values)))) as panel:
        panel.run(seconds=1.1)
        assert panel.var("AI_value") == values  # 40000: unsigned 16 bits, not negative
        assert panel.var("ch_count") == 7
        assert panel.var("date_time")[0] == "Year4"  # pointers by the symbol they point at
        assert panel.var("g_sRoot")["Position"] == {"XMin": 0, "YMin": 0, "XMax": 0, "YMax": 0}
        assert panel.var("date_time_str").startswith("2026")


@pytest.mark.parametrize("name, value, message", [
    ("AI_value", [1, 2, 3], "AI_value: a list of 3 does not fit uint16_t[7]: it takes 7 values"),
    ("AI_value", [70000] * 7, "AI_value[0]: 70000 does not fit uint16_t (0 to 65535)"),
    ("ch_count", "seven", "ch_count: \"seven\" is no integer, as int32_t needs"),
    ("g_sRoot", {"Colour": 1}, "g_sRoot: Widget has no field Colour"),
    ("nosuch", 1, "the image has no variable nosuch"),
])
def test_set_var_refuses_a_value_that_does_not_fit_and_writes_nothing(monitor_image, name, value, message):
    with panelsim.Panel(monitor_image) as panel:
        before = panel.read("AI_value")
        with pytest.raises(ValueError, match="set_var\\(\\): " + message.replace("(", "\\(").replace(")", "\\)")
                           .replace("[", "\\[").replace("]", "\\]")):
            panel.set_var(name, value)
        assert panel.read("AI_value") == before


def test_set_var_writes_a_value_that_fits_and_the_image_uses_it(monitor_image):
    with panelsim.Panel(monitor_image) as panel:
        panel.set_var("AI_value", [65535, 1, 2, 3, 4, 5, 6])
        assert panel.read_u16_array("AI_value") == [65535, 1, 2, 3, 4, 5, 6]
        panel.set_var("date_time", ["Second10"] + panel.var("date_time")[1:])
        assert panel.var("date_time")[0] == "Second10"
        with pytest.raises(TypeError, match="set_var\\(\\): value must be"):
            panel.set_var("ch_count", object())


def test_a_queue_filled_to_the_brim_shows_full_and_its_high_water_mark(monitor_image):
    with panelsim.Panel(monitor_image) as panel:
        queue = panel.queue()
        assert (queue["size"], queue["capacity"], queue["fill"], queue["full"]) == (16, 15, 0, False)
        assert queue["full"] is False
        assert queue["high_water"] >= 1  # the first paint, queued at boot
        assert queue["timers"] == [{"name": "Timer11", "period_ms": 1000, "enabled": True,
                                    "callback": "Timer11OnExecute", "next_fire_ticks": 99}]

        # Fifteen waiting paint messages for Year4: the write position one
        # short of the read position.
        read = queue["read"]
        entries = panel.var("g_pMQ")
        for i in range(15):
            entries[(read + i) % 16] = {"Flags": 0, "Widget": "Year4", "Message": 1, "Param1": i, "Param2": 0}
        panel.set_var("g_pMQ", entries)
        panel.set_var("g_ulMQWrite", (read + 15) % 16)
        queue = panel.queue()
        assert (queue["fill"], queue["full"], queue["high_water"]) == (15, True, 15)
        assert queue["full"] is True
        assert [(e["message"], e["target"], e["param1"]) for e in queue["entries"]] == \
            [("MSG_PAINT", "Year4", i) for i in range(15)]

        panel.run(ticks=1)  # the resident firmware's loop drains it
        queue = panel.queue()
        assert (queue["fill"], queue["full"], queue["high_water"]) == (0, False, 15)


def test_an_image_without_debug_information_says_so(monitor_image):
    nodebug = monitor_image.with_name("panel_app_nodebug.elf")
    with panelsim.Panel(nodebug) as panel:
        for call in (lambda: panel.var("AI_value"), panel.widgets, panel.queue):
            with pytest.raises(ValueError, match="carries no debug information"):
                call()
