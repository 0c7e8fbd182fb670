// The hub between the emulator thread and the pages: each page gets what
// changed since it was last brought up to date, the latest state wins, and a
// page that goes away releases its touch.

#include <gtest/gtest.h>

#include "framebuffer.h"
#include "live/hub.h"

namespace {

using live::Command;
using Kind = live::Command::Kind;

// The area that an update of one rectangle covers, from its header.
live::Area areaOf(const std::vector<uint8_t>& update)
{
    // Fields are 16 bits, low byte first, and start after the type byte. Using at() makes an empty
    // or short update throw instead of being read past its end.
    const auto word = [&](size_t at) { return int(update.at(at) | update.at(at + 1) << 8); };
    // The header carries a width and height, while Area holds inclusive corners, hence the - 1: x
    // 10 with width 21 ends at 30.
    return {word(1), word(3), word(1) + word(5) - 1, word(3) + word(7) - 1};
}

// Every rectangle of an update.
std::vector<live::Area> areasOf(const std::vector<uint8_t>& update)
{
    // Starting from a display of size 0 lets the update set the size, so the helper needs no
    // knowledge of the screen.
    int width = 0, height = 0;
    std::vector<uint16_t> pixels;
    std::vector<live::Area> areas;
    EXPECT_TRUE(live::applyUpdate(update, width, height, pixels, &areas));
    return areas;
}

// Each test plays both sides on one thread. As the emulator it draws and then publishes the
// screen, a status or trace lines; as a page it connects, fetches with next and posts commands.
// Drawing alone reaches no page until publishScreen is called.
class HubTest : public ::testing::Test {
protected:
    sim::Framebuffer screen{320, 240};
    live::Hub hub;
};

TEST_F(HubTest, NewPageGetsTheWholeDisplayThenOnlyWhatChanged)
{
    hub.publishScreen(screen);
    const auto page = hub.connect();
    EXPECT_EQ(areaOf(hub.next(page).update), (live::Area{0, 0, 319, 239}));
    // The acknowledgement tells the hub that the page has caught up, so the empty update that
    // follows means no change rather than a page held back.
    hub.post(page, {Kind::Ack, 0, 0});
    EXPECT_TRUE(hub.next(page).update.empty()) << "nothing changed";

    screen.fillRect(10, 20, 30, 40, 0x1234);
    hub.publishScreen(screen);
    const auto out = hub.next(page);
    EXPECT_EQ(areaOf(out.update), (live::Area{10, 20, 30, 40}));
    EXPECT_TRUE(out.changedAt.has_value());
}

TEST_F(HubTest, PageThatDoesNotAcknowledgeGetsOneMergedUpdateOfTheLatestPixelsLater)
{
    hub.publishScreen(screen);
    const auto page = hub.connect();
    // Uses up the page's allowance of unacknowledged updates. Each round changes another pixel, so
    // there is something to send every time; the first update is the whole display.
    for (int i = 0; i < live::Hub::kUpdatesInFlight; ++i) {
        screen.fillRect(i, i, i, i, uint32_t(0x100 + i));
        hub.publishScreen(screen);
        EXPECT_FALSE(hub.next(page).update.empty());
    }
    screen.fillRect(50, 50, 60, 60, 0x1111);
    hub.publishScreen(screen);
    screen.fillRect(100, 10, 110, 20, 0x2222);
    // Lies inside the rectangle published just before. The pending update must carry this newer
    // pixel without listing a third area.
    screen.fillRect(55, 55, 55, 55, 0x3333);
    hub.publishScreen(screen);
    EXPECT_TRUE(hub.next(page).update.empty()) << "held back while the page is behind";

    hub.post(page, {Kind::Ack, 0, 0});
    const auto update = hub.next(page).update;
    EXPECT_EQ(areasOf(update), (std::vector<live::Area>{{50, 50, 60, 60}, {100, 10, 110, 20}}));
    int width = 320, height = 240;
    // The copy starts as zeros, so the pixel at 55, 55 can match only if the update brought its
    // latest value.
    std::vector<uint16_t> copy(320 * 240);
    ASSERT_TRUE(live::applyUpdate(update, width, height, copy));
    EXPECT_EQ(copy[55 * 320 + 55], screen.pixel(55, 55));
}

// Fetching for one page must not use up changes for another. The fast page takes the first pixel
// at once; the slow one, which skipped that fetch, later gets both pixels in a single update.
TEST_F(HubTest, PagesAreBroughtUpToDateEachOnItsOwn)
{
    hub.publishScreen(screen);
    const auto slow = hub.connect();
    const auto fast = hub.connect();
    hub.next(slow);
    hub.next(fast);
    screen.fillRect(0, 0, 0, 0, 0x1);
    hub.publishScreen(screen);
    EXPECT_EQ(areaOf(hub.next(fast).update), (live::Area{0, 0, 0, 0}));
    screen.fillRect(9, 9, 9, 9, 0x1);
    hub.publishScreen(screen);
    EXPECT_EQ(areasOf(hub.next(slow).update), (std::vector<live::Area>{{0, 0, 0, 0}, {9, 9, 9, 9}}));
}

// A label repaints its background and its text; only the digit that
// differs goes out.
TEST_F(HubTest, AnAreaRepaintedWithMostlyTheSamePixelsSendsOnlyThoseThatDiffer)
{
    screen.fill(0xFFFF);
    screen.fillRect(100, 100, 160, 115, 0x0000);
    hub.publishScreen(screen);
    const auto page = hub.connect();
    hub.next(page);
    hub.post(page, {Kind::Ack, 0, 0});
    // The label is cleared and redrawn with the same black background, so after these two fills
    // its pixels equal those already sent. Only the 6 by 7 block drawn next really differs, and
    // the hub has to find it by comparing pixels, not by tracking what was drawn.
    screen.fillRect(100, 100, 160, 115, 0xFFFF);
    screen.fillRect(100, 100, 160, 115, 0x0000);
    screen.fillRect(150, 104, 155, 110, 0xFFFF);
    hub.publishScreen(screen);
    EXPECT_EQ(areasOf(hub.next(page).update), (std::vector<live::Area>{{150, 104, 155, 110}}));
}

TEST_F(HubTest, ManyScatteredChangesAreMergedIntoAFewRectangles)
{
    hub.publishScreen(screen);
    const auto page = hub.connect();
    hub.next(page);
    hub.post(page, {Kind::Ack, 0, 0});
    // The points run diagonally from 0, 0 to 285, 209, so no two touch. Sent one by one they would
    // need 20 rectangles; the hub must stay within kMaxAreas.
    for (int i = 0; i < 20; ++i) screen.drawPixel(i * 15, i * 11, 0x1234);
    hub.publishScreen(screen);
    const auto areas = areasOf(hub.next(page).update);
    EXPECT_LE(areas.size(), live::Hub::kMaxAreas);
    EXPECT_GE(areas.size(), 1u);
}

// Only the page holding the touch causes a release: when the other page leaves, the queue has just
// the press. Taking the commands empties the queue, so the second call shows the release alone.
TEST_F(HubTest, PageThatGoesAwayWhilePressingReleasesTheTouch)
{
    const auto presser = hub.connect();
    const auto other = hub.connect();
    hub.post(presser, {Kind::Press, 5, 6});
    hub.disconnect(other);
    EXPECT_EQ(hub.takeCommands(), (std::vector<Command>{{Kind::Press, 5, 6}}));
    hub.disconnect(presser);
    EXPECT_EQ(hub.takeCommands(), (std::vector<Command>{{Kind::Release, 0, 0}}));
}

// The release ends the page's hold, so disconnecting adds no second one. The acknowledgement is
// used by the hub itself and never appears among the commands.
TEST_F(HubTest, PageThatReleasedLeavesNoTouchBehind)
{
    const auto page = hub.connect();
    hub.post(page, {Kind::Press, 5, 6});
    hub.post(page, {Kind::Release, 0, 0});
    hub.post(page, {Kind::Ack, 0, 0});
    hub.disconnect(page);
    EXPECT_EQ(hub.takeCommands(), (std::vector<Command>{{Kind::Press, 5, 6}, {Kind::Release, 0, 0}}));
}

TEST_F(HubTest, TraceKeepsTheLastLinesAndSendsEachPageOnlyNewOnes)
{
    const auto page = hub.connect();
    for (size_t i = 0; i < live::Hub::kTraceLines + 5; ++i) hub.addTrace("line " + std::to_string(i));
    const std::string first = hub.next(page).trace;
    EXPECT_EQ(first.find("\"line 4\""), std::string::npos);
    EXPECT_NE(first.find("\"line 5\","), std::string::npos);
    hub.addTrace("new");
    EXPECT_EQ(hub.next(page).trace, "{\"type\":\"trace\",\"lines\":[\"new\"]}");
    EXPECT_TRUE(hub.next(page).trace.empty());
}

TEST_F(HubTest, StatusIsSentOncePerChange)
{
    const auto page = hub.connect();
    live::Status status;
    // The watched value is already JSON and goes in as it is: the array appears without quotes
    // around it.
    status.watched = {{"last_press", "[285,-1]"}};
    hub.publishStatus(status);
    const std::string json = hub.next(page).status;
    EXPECT_NE(json.find("\"watch\":{\"last_press\":[285,-1]}"), std::string::npos) << json;
    // Publishing an equal status again counts as no change, so the page gets nothing.
    hub.publishStatus(status);
    EXPECT_TRUE(hub.next(page).status.empty());
}

}  // namespace
