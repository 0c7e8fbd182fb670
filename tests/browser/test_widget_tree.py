"""The widget inspector beside the display, in headless Chromium."""

from selenium.webdriver.common.action_chains import ActionChains

ZOOM = 2  # the page's default zoom
VALUES = [2026, 12, 20, 0, 21, 5, 9]
HOUR_LABEL = (83, 116)  # inside Hour8, (52, 103)-(114, 129)


def at_pixel(page, point):
    canvas = page.driver.find_element("id", "display")
    dx, dy = int((2 * point[0] + 1 - 320) * ZOOM // 2), int((2 * point[1] + 1 - 240) * ZOOM // 2)
    return ActionChains(page.driver).move_to_element_with_offset(canvas, dx, dy)


def detail(page, field):
    return page.js(f"const d = document.querySelector('#widget-details [data-field={field}]');"
                   "return d ? d.textContent : null;")


def test_a_click_on_a_label_selects_it_and_shows_its_text_and_rectangle(panel_sim, browser, modbus_slave):
    sim = panel_sim("panel_app.elf", "--com1", modbus_slave("--values", ",".join(map(str, VALUES))))
    page = browser(sim.url)
    page.wait(lambda: page.js("return document.querySelectorAll('#widget-tree .widget').length") == 10,
              "the widget tree did not come")
    at_pixel(page, HOUR_LABEL).click().perform()
    page.wait(lambda: detail(page, "name") == "Hour8", "the click did not select the label under it")
    assert detail(page, "rect") == "(52, 103)-(114, 129)"
    assert detail(page, "kind") == "Canvas (CanvasMsgProc)"
    # It follows the image: after a timer period the label shows its value.
    page.wait(lambda: detail(page, "text") == str(VALUES[4]), "the label's text did not follow the image")

    row = page.driver.find_element("css selector", "#widget-tree .widget[data-name=Year4]")
    ActionChains(page.driver).move_to_element(row).perform()
    outline = page.js("const o = document.getElementById('widget-outline');"
                      "return [o.hidden, o.offsetWidth, o.offsetHeight];")
    assert outline == [False, (84 - 22 + 1) * ZOOM, (65 - 39 + 1) * ZOOM]


def test_the_queue_and_the_timer_show_beside_the_tree(panel_sim, browser):
    page = browser(panel_sim("panel_app.elf").url)
    page.wait(lambda: "of 15 waiting" in page.js("return document.getElementById('queue-summary').textContent"),
              "the queue did not come")
    assert page.js("return document.getElementById('timers').textContent").startswith("Timer11: every 1000 ms")
    assert sim_fetch_json(page, "queue.json")["size"] == 16


def sim_fetch_json(page, path):
    return page.js(f"return fetch('{path}').then(r => r.json());")
