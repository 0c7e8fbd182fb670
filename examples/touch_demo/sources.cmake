# The touch demo's own modules: its frames and the images made by imgconv
# from images/ (tests/tools/imgconv checks that they are what imgconv makes of them).
set(PANEL_TOUCH_DEMO_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PANEL_TOUCH_DEMO_SOURCES
    ${PANEL_TOUCH_DEMO_DIR}/_frame0.cpp ${PANEL_TOUCH_DEMO_DIR}/_frame1.cpp
    ${PANEL_TOUCH_DEMO_DIR}/pen_image.cpp ${PANEL_TOUCH_DEMO_DIR}/clear_image.cpp)
